#include "inbox_store.h"

#include <iostream>
#include <limits>
#include <memory>

#include "base/time.h"
#include "local_state/well_known_paths.h"
#include "engine/open_store.h"
#include "sync/sync_state.h"
#include "models/llama_embedder.h"
#include "models/model_worker.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "store/segment_file.h"

namespace tq::inbox {
namespace {

constexpr char kTag[] = "[tavelquorn_inbox] ";

// The option as typed (this person's own choice), else the path every
// program of the system resolves.
std::optional<daemon::ResolvedPath> model_file(const std::optional<fs::path>& option) {
  if (option) return daemon::ResolvedPath{*option, daemon::PathSource::kEnvironment};
  return daemon::resolve_model_path();
}

// A model path found in another program's configuration is loaded only in
// a model worker, never into this process, as the daemon does.
Result<models::Embedder, std::string> load_embedder(const daemon::ResolvedPath& model) {
  if (model.source == daemon::PathSource::kClientConfig) {
    auto worker = models::ModelWorker::start("embedder", models::embedder_worker_command(model.path));
    if (!worker.ok()) return make_err(worker.error().message);
    auto embedder = models::embedder_via_worker(std::move(worker).value());
    if (!embedder.ok()) return make_err(std::move(embedder).error());
    return models::Embedder(std::move(embedder).value());
  }
  auto loaded = models::LlamaEmbedder::load(model.path);
  if (!loaded.ok()) return make_err(loaded.error().to_string());
  return models::Embedder(std::move(loaded).value());
}

Result<std::unique_ptr<engine::Store>, std::string> open_direct(const fs::path& store_dir,
                                                                const std::optional<fs::path>& model_option) {
  const std::optional<daemon::ResolvedPath> model = model_file(model_option);
  if (!model) {
    return make_err(std::string(
        "couldn't determine the embedder's GGUF file path; set TAVELQUORN_MODEL_PATH, pass --model-path <path>, or "
        "place model.gguf where the packaged app bundles it"));
  }
  // Opening a folder without segments would make a new, empty store there,
  // and a mistyped --store-dir would then read as "nothing pending".
  auto segments = store::list_segment_files(store_dir, store::FileSystem::real());
  if (!segments.ok() || segments->empty()) {
    return make_err(store_dir.string() + " holds no store (no segment files), and no daemon serves it. Check "
                    "--store-dir.");
  }
  std::cerr << kTag << "loading embedder from " << model->path.string() << "..." << std::endl;
  auto embedder = load_embedder(*model);
  if (!embedder.ok()) return make_err("failed to load embedder from " + model->path.string() + ": " + embedder.error());
  std::cerr << kTag << "opening store at " << store_dir.string() << "..." << std::endl;
  // With the store's sync state, so an approval is journaled for the
  // account's other computers as the daemon's own would be.
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync::sync_state_opener();
  auto store = engine::open_store(store_dir, runtime_bridge::share_embedder(std::move(embedder).value()), env);
  if (!store.ok()) return make_err("failed to open " + store_dir.string() + ": " + store.error().to_string());
  return std::move(store).value();
}

}  // namespace

Result<PendingItems, std::string> list_on_store(const fs::path& store_dir, const std::optional<fs::path>& model_path,
                                                uint64_t limit) {
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<engine::Store> store, open_direct(store_dir, model_path));
  const auto capped = static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  auto pending = store->inbox_keys(capped);
  if (!pending.ok()) return make_err("failed to list pending memories: " + pending.error().to_string());
  PendingItems items;
  for (const engine::MemoryObject& memory : pending.value()) {
    items.push_back(catalogue::PendingItemOut{memory.key.to_string(), memory.text, memory.tags,
                                              base::format_rfc3339_ms(memory.created_unix_ms)});
  }
  return items;
}

Result<bool, std::string> decide_on_store(const fs::path& store_dir, const std::optional<fs::path>& model_path,
                                          const ObjectKey& key, const std::string& id, bool reject) {
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<engine::Store> store, open_direct(store_dir, model_path));
  const std::string verb = reject ? "reject" : "approve";
  // Only a memory still waiting for review is decided: forgetting one that
  // was approved meanwhile would lose it, and one approved already is not
  // approved now.
  auto memory = store->load_object(key);
  if (!memory.ok()) return make_err("failed to " + verb + " " + id + ": " + memory.error().to_string());
  if (!memory.value() || memory.value()->deleted || !memory.value()->pending) return false;
  if (!reject) {
    auto approved = store->set_memory_state(key);
    if (!approved.ok()) return make_err("failed to " + verb + " " + id + ": " + approved.error().to_string());
    return approved.value();
  }
  auto forgotten = store->forget_keys(key, engine::ForgetMode::Object);
  if (!forgotten.ok()) return make_err("failed to " + verb + " " + id + ": " + forgotten.error().to_string());
  return !std::holds_alternative<engine::ForgetNotFound>(forgotten.value());
}

}  // namespace tq::inbox
