// tavelquorn_reembed: writes a copy of a store folder with every live memory
// embedded by a new model, verifies it and swaps it into the folder's place,
// keeping the original under a new name. Exit codes: 0 swapped, 1 failure
// (the last line of standard error, "Error: " and the quoted reason), 2 usage.
// For the store AI clients serve, it then links the new model as the
// installation's model.gguf, so the daemons they start run with it.
// `--model-of <store folder>` prints the model file that store was written
// with (store_model.h), for scripts/install.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "base/usage_refusal.h"
#include "client_model.h"
#include "engine/open_store.h"
#include "maintenance/reembed_run.h"
#include "models/llama_embedder.h"
#include "models/thread_wait_policy.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"
#include "stop_switch.h"
#include "store_model.h"

namespace {

constexpr std::string_view kProgram = "tavelquorn_reembed";

void print_usage(std::ostream& out) {
  out << "Usage: " << kProgram << " <source-store-dir>\n"
      << "       " << kProgram << " --model-of <store-dir>\n"
      << "\n"
      << "Re-embeds every object in <source-store-dir> using the embedder at TAVELQUORN_MODEL_PATH, writing a "
         "fresh store. The original directory is renamed aside (never deleted) once migration succeeds.\n"
      << "\n"
      << "Required: TAVELQUORN_MODEL_PATH pointing at the *new* model's GGUF file.\n"
      << "Stop any MCP server pointed at <source-store-dir> before running this.\n"
      << "\n"
      << "--model-of prints the model file <store-dir> was written with, found where the daemon looks for it "
         "(TAVELQUORN_MODEL_PATH, or the model it would run with, and the folders beside it, TavelQuorn's model "
         "folders and the store's own note of its model), and fails naming the model's id when no file here "
         "carries it.\n"
      << "\n"
      << "The final swap moves the original to <source-store-dir>.pre-migration-<timestamp> and the "
         "migrated copy from <source-store-dir>.migrating to <source-store-dir>; at no moment is the original "
         "anywhere else, <source-store-dir> missing, or the copy at the .pre-migration name. A run stopped "
         "before the swap leaves the original at <source-store-dir> and its copy at "
         "<source-store-dir>.migrating, which is safe to delete. A run stopped during the swap may leave a "
         "folder that holds only " << tq::engine::kSwapStandInFileName << " at one of those names; that file "
         "says where each store is. Running this program again on <source-store-dir> undoes the swap where "
         "the copy is gone, and otherwise (no TAVELQUORN_MODEL_PATH needed: the model the copy notes is then "
         "linked for the daemons AI clients start, as after a whole run) finishes the swap.\n";
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists; a failed restart only leaves the model's
  // threads spinning.
  (void)tq::models::start_with_short_thread_spins(argv);
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    print_usage(std::cout);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--model-of") {
    if (argc == 3 && !tq::base::is_option_word(argv[2]))
      return tq::reembed::print_store_model(argv[2], std::cout, std::cerr);
    std::ostringstream usage;
    print_usage(usage);
    return tq::base::refuse_usage(std::cerr, usage.str(), "--model-of takes one store folder",
                                  tq::base::kUsageExitCode);
  }
  if (argc != 2) {
    print_usage(std::cerr);
    return tq::base::kUsageExitCode;
  }
  if (tq::base::is_option_word(argv[1])) {
    // An option is never a folder: one named so is given as ./-name.
    std::ostringstream usage;
    print_usage(usage);
    return tq::base::refuse_usage(std::cerr, usage.str(), tq::base::unrecognized_argument(argv[1]),
                                  tq::base::kUsageExitCode);
  }
  tq::base::set_log_tag("tavelquorn-reembed");

  tq::maintenance::ReembedRequest request;
  request.source_argument = argv[1];
  request.model_path = env_value("TAVELQUORN_MODEL_PATH");
  request.load_embedder = [](const std::filesystem::path& model) -> tq::EngineResult<tq::engine::SharedEmbedder> {
    auto loaded = tq::models::LlamaEmbedder::load(model);
    if (!loaded.ok()) return tq::make_err(std::move(loaded).error());
    return tq::runtime_bridge::share_embedder(tq::models::Embedder(std::move(loaded).value()));
  };
  request.at_step = tq::reembed::stop_switch(env_value("TAVELQUORN_REEMBED_STOP_AT"));
  auto done = tq::maintenance::run_reembed(request);
  if (!done.ok()) {
    std::cerr << "Error: " << tq::base::debug_quoted(done.error().message) << "\n";
    return 1;
  }
  for (const std::string& line : tq::reembed::record_model_for_clients(done->source, done->model))
    tq::base::log_line("{}", line);
  return 0;
}
