// What the store maintenance tests share: the two real embedders (the tiny
// generated model and the GloVe demo embedder), a small store written with
// the tiny model that holds a partition, a long memory in pieces, a
// forgotten memory and the side files that must follow a store, what such a
// store holds read back for comparison, and the real programs run on it.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "engine/store_test_peer.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "base/atomic_file.h"
#include "engine/open_store.h"
#include "models/llama_embedder.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "store/segment_file.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace tq::maintenance::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(base::write_file_atomic(path, text).ok()) << path;
}

// Every write group is flushed, and on a busy disk each flush costs tens of
// milliseconds; a folder in memory keeps the program runs short.
inline std::string fast_temp_prefix() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? "/dev/shm/tq-maintenance" : "tq-maintenance";
}

inline fs::path tiny_model_path() { return fs::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf"; }

inline fs::path demo_embedder_path() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  return env && *env ? fs::path(env) : fs::path(TQ_DEMO_EMBEDDER_DEFAULT);
}

inline fs::path program(const char* name) { return fs::path(TQ_BIN_DIR) / name; }

inline engine::SharedEmbedder load_embedder(const fs::path& model) {
  auto loaded = models::LlamaEmbedder::load(model);
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().to_string();
    return nullptr;
  }
  return runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
}

// The embedders are loaded once per test program.
inline const engine::SharedEmbedder& tiny_embedder() {
  static const engine::SharedEmbedder embedder = load_embedder(tiny_model_path());
  return embedder;
}
inline const engine::SharedEmbedder& demo_embedder() {
  static const engine::SharedEmbedder embedder = load_embedder(demo_embedder_path());
  return embedder;
}

// The model id stamped into the folder's first segment; none without one.
inline std::optional<engine::EmbeddingModelId> stamped_model(const fs::path& dir) {
  store::FileSystem& fsys = store::FileSystem::real();
  auto ids = store::list_segment_files(dir, fsys);
  if (!ids.ok() || ids->empty()) return std::nullopt;
  auto check = store::open_segment_checked(dir, ids->front(), fsys);
  if (!check.ok() || check->state != store::SegmentCheck::State::kValid) return std::nullopt;
  return check->header.embedding_model_id;
}

inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name) && name != "TAVELQUORN_MODEL_PATH") env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  // One embedding thread unless a test asks otherwise: llama.cpp's threads
  // meet at a barrier for every node of the graph, and on a machine busy
  // with other work each meeting waits for all of them to be scheduled, so
  // a re-embed of a few notes took minutes instead of seconds.
  const bool threads_given = std::any_of(env.begin(), env.end(), [](const std::string& entry) {
    return entry.starts_with("TAVELQUORN_EMBED_THREADS=");
  });
  if (!threads_given) env.push_back("TAVELQUORN_EMBED_THREADS=1");
  return env;
}

inline tq::testing::ProgramRun run_tool(const char* name, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) {
  return tq::testing::run_program(program(name).string(), args, 64u << 20, environment_with(env));
}

// What the tests save, by name.
struct SourceStore {
  std::map<std::string, ObjectKey> keys;  // one key per single memory
  std::vector<ObjectKey> long_memory;     // the pieces, in piece order
  ObjectKey forgotten;
  ObjectKey partition;
};

inline const std::map<std::string, std::string>& single_memories() {
  static const std::map<std::string, std::string> texts = {
      {"kitten", "The kitten chased a mouse around the barn all afternoon."},
      {"markets", "Interest rates rose again and the stock market fell sharply."},
      {"football", "Our football team won the championship game in overtime."},
      {"weather", "Heavy snow closed the mountain roads for three days."},
  };
  return texts;
}

inline std::string long_memory_text() {
  std::string text;
  for (int i = 0; i < 320; ++i) text += (i ? " " : "") + std::string("the river flows past the old mill");
  return text;
}

// Every live key's text and partition, and the forgotten keys.
struct StoreContents {
  std::map<ObjectKey, std::string> texts;
  std::map<ObjectKey, ObjectKey> partitions;
  std::vector<ObjectKey> forgotten;
  std::vector<std::string> partition_names;
  bool operator==(const StoreContents&) const = default;
};

inline StoreContents contents_of(const engine::Store& store) {
  StoreContents out;
  for (const auto& [key, entry] : engine::StoreTestPeer(store).key_index().entries()) {
    if (entry.record_type != store::record_type::kMemory) continue;
    if (entry.deleted) {
      out.forgotten.push_back(key);
      continue;
    }
    auto object = store.load_object(key);
    EXPECT_TRUE(object.ok() && object->has_value());
    if (object.ok() && object->has_value()) out.texts[key] = (*object)->text;
    out.partitions[key] = store.partition_of_key(key).value_or(ObjectKey{});
  }
  std::sort(out.forgotten.begin(), out.forgotten.end());
  auto partitions = store.partitions().list(true);
  EXPECT_TRUE(partitions.ok());
  if (partitions.ok())
    for (const auto& p : *partitions) out.partition_names.push_back(p.display_name);
  return out;
}

inline StoreContents contents_at(const fs::path& dir, const engine::SharedEmbedder& embedder) {
  auto store = engine::open_store(dir, embedder, engine::default_environment());
  EXPECT_TRUE(store.ok()) << dir << ": " << store.error().to_string();
  return store.ok() ? contents_of(**store) : StoreContents{};
}

inline ObjectKey save(engine::Store& store, const std::string& text, std::optional<ObjectKey> partition,
                      std::vector<ObjectKey>* pieces = nullptr) {
  auto embedded = store.embedder_handle()->embed_memory_text(text);
  EXPECT_TRUE(embedded.ok());
  engine::RememberRequest request;
  request.text = text;
  auto saved = store.remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors), partition,
                                      std::nullopt);
  EXPECT_TRUE(saved.ok()) << saved.error().to_string();
  if (pieces) *pieces = saved->keys;
  return saved->keys.front();
}

// A store written with the tiny model: four memories and a long memory in
// pieces in the default partition, one memory in "work", one memory
// forgotten, and the connector registry and sync files beside the segments.
inline SourceStore write_source_store(const fs::path& dir) {
  SourceStore made;
  auto opened = engine::open_store(dir, tiny_embedder(), engine::default_environment());
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  engine::Store& store = **opened;
  auto work = store.partitions().create("work");
  EXPECT_TRUE(work.ok());
  made.partition = work->id;
  for (const auto& [name, text] : single_memories()) made.keys[name] = save(store, text, std::nullopt);
  made.keys["in-work"] = save(store, "Quarterly planning notes for the work partition.", made.partition);
  save(store, long_memory_text(), std::nullopt, &made.long_memory);
  EXPECT_GE(made.long_memory.size(), 2u);
  made.forgotten = save(store, "A memory the user asked to forget.", std::nullopt);
  auto forgot = store.forget_keys(made.forgotten, engine::ForgetMode::Object);
  EXPECT_TRUE(forgot.ok());
  opened->reset();
  write_text(dir / "connectors.json", "{\"connectors\":[]}\n");
  write_text(dir / "sync_journal.jsonl", "{\"s\":1,\"k\":\"o\",\"id\":\"x\",\"t\":1}\n");
  write_text(dir / "sync_meta.json", "{}\n");
  return made;
}

}  // namespace tq::maintenance::testing
