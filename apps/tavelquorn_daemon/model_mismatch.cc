/*
 * Writes the explanation a person gets when a store refuses the embedding model it was opened
 * with. It reads which model the store was written with, searches the candidate files for that
 * model's id, and joins three parts: what was opened, how to start with the right model, and how
 * to re-embed instead. A found file is named by its path; otherwise the id and width describe it.
 */
#include "model_mismatch.h"

#include "base/text.h"
#include "engine/open_store.h"
#include "models/model_file_lookup.h"
#include "store/file_system.h"

namespace tq::daemon_app {

namespace fs = std::filesystem;

namespace {

// A folder's name as messages show it.
std::string shown(const fs::path& path) { return base::displayable_text(path.string()); }

}  // namespace

std::optional<std::string> model_mismatch_text(const fs::path& store_dir, const fs::path& opened,
                                               const std::vector<fs::path>& candidates, bool opened_is_install_link) {
  auto written = engine::written_embedding_model(store_dir, store::FileSystem::real());
  // Two cases end here: the read failed, or it succeeded but found no model recorded. The caller
  // then reports the engine's own error.
  if (!written.ok() || !*written) return std::nullopt;
  const engine::WrittenModel& model = **written;
  const std::string reembed = "To move every memory to " + shown(opened.filename()) +
                              " instead, re-embed the store: `tavelquorn_reembed " + shown(store_dir) +
                              "` with TAVELQUORN_MODEL_PATH set to " + shown(opened) + ".";
  const std::string opened_line = "TavelQuorn was started with the embedding model " + shown(opened) +
                                  ", but the memories in " + shown(store_dir) + " were written with ";
  // The match is by model id, so a renamed or moved file is still found.
  const std::optional<fs::path> file = models::file_with_model_id(candidates, model.id);
  const std::string needed = file ? shown(*file) : "the model file this store was written with";
  // Every AI client's entry starts the daemon on the link the install
  // keeps, so a path set for one start would not reach them.
  const std::string remedy =
      opened_is_install_link
          ? "AI clients start TavelQuorn with the model the installation links as " + shown(opened) + ": record " +
                needed + " there by running `TAVELQUORN_MODEL_PATH=" + (file ? shown(*file) : "<that file>") +
                " scripts/install` in TavelQuorn's source folder, then start TavelQuorn again. "
          : "set TAVELQUORN_MODEL_PATH (or the model path in the client configuration) to " + needed +
                " and start TavelQuorn again. ";
  if (file) {
    return opened_line + shown(file->filename()) + " (" + shown(*file) + "). The model path is most likely wrong: " +
           remedy + reembed;
  }
  // With no path to offer, the id and the vector width are what a person can compare with the
  // files they have elsewhere.
  return opened_line + "another model file, one that is not here (its id " + engine::model_id_hex(model.id) + ", " +
         std::to_string(model.width) + " dimensions). The model path may be wrong: " + remedy + reembed;
}

}  // namespace tq::daemon_app
