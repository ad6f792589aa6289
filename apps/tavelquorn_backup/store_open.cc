/*
 * Turns a model choice into a loaded embedder and puts model mismatches into words. A caller gets
 * a path from resolve_model and hands it to load_embedder; when the store turns out to carry
 * another model's id, model_file_for looks for a matching file, and other_model_text describes the
 * model if none turns up. No state is kept between calls, and a failure to resolve or load comes
 * back as a ToolError text.
 */
#include "store_open.h"

#include <ostream>

#include "base/text.h"
#include "local_state/well_known_paths.h"
#include "models/llama_embedder.h"
#include "models/model_file_lookup.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::backup_tool {

Result<std::string, ToolError> resolve_model(const std::optional<std::string>& given) {
  // A given path is returned unchecked; a wrong one first shows when load_embedder tries it.
  if (given) return *given;
  if (std::optional<std::filesystem::path> found = daemon::model_path()) return found->string();
  return make_err(ToolError(
      "couldn't determine the embedder's GGUF file path; set TAVELQUORN_MODEL_PATH, pass --model-path <path>, or "
      "place model.gguf where the packaged app bundles it"));
}

std::optional<std::filesystem::path> model_file_for(const engine::WrittenModel& model,
                                                    const std::filesystem::path& given,
                                                    const std::filesystem::path& store_dir) {
  // Matches by id alone; the width serves just the message text.
  return models::file_with_model_id(
      models::candidate_model_files(daemon::model_search_folders(given, store_dir), given), model.id);
}

std::string shown(const std::filesystem::path& path) { return base::displayable_text(path.string()); }

std::string other_model_text(const engine::WrittenModel& model) {
  return "another embedding model (id " + engine::model_id_hex(model.id) + ", " + std::to_string(model.width) +
         " dimensions)";
}

Result<engine::SharedEmbedder, ToolError> load_embedder(const std::string& model_path, std::ostream& err) {
  err << "[tavelquorn_backup] loading embedder from " << model_path << "...\n" << std::flush;
  auto loaded = models::LlamaEmbedder::load(model_path);
  if (!loaded.ok()) {
    return make_err(ToolError("failed to load embedder from " + model_path + ": " + loaded.error().to_string()));
  }
  return runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
}

}  // namespace tq::backup_tool
