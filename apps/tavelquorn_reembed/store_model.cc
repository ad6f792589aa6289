/*
 * Looks up the id of the embedding model a store was written with, gathers the model files that
 * might carry it, and prints the path of one that does. The path alone goes to the output stream
 * and every explanation to the error stream, so a script can capture the first as it stands. Exit
 * code 0 therefore comes with an empty output when the store holds no memory yet.
 */
#include "store_model.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "engine/open_store.h"
#include "local_state/well_known_paths.h"
#include "models/model_file_lookup.h"
#include "store/file_system.h"

namespace tq::reembed {

namespace fs = std::filesystem;

namespace {

std::string shown_path(const fs::path& path) { return base::displayable_text(path.string()); }

void refuse(std::ostream& err, const std::string& reason) { err << "Error: " << base::debug_quoted(reason) << "\n"; }

}  // namespace

int print_store_model(const fs::path& store, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // With an error_code, a missing or unreadable path gives false instead of an exception, and is
  // refused here too.
  if (!fs::is_directory(store, ec)) {
    refuse(err, shown_path(store) + " is not a directory");
    return 1;
  }
  auto written = engine::written_embedding_model(store, store::FileSystem::real());
  if (!written.ok()) {
    refuse(err, "failed to read which embedding model " + shown_path(store) + " was written with: " +
                    written.error().to_string());
    return 1;
  }
  // Two layers: the result says whether the read worked, the optional inside it whether any model
  // was recorded.
  if (!*written) {
    err << shown_path(store) << " holds no memory yet; any embedding model opens it.\n";
    return 0;
  }
  const engine::WrittenModel& model = **written;
  const std::optional<fs::path> given = daemon::model_path();
  std::vector<fs::path> candidates;
  // The given model is put ahead of the files found by searching.
  if (given && fs::is_regular_file(*given, ec)) candidates.push_back(fs::weakly_canonical(*given, ec));
  // Stays an empty path when no model is given; the search then rests on the folders the lookup
  // adds.
  const fs::path beside = given.value_or(fs::path());
  for (fs::path& file : models::candidate_model_files(daemon::model_search_folders(beside, store), beside))
    candidates.push_back(std::move(file));
  if (const std::optional<fs::path> file = models::file_with_model_id(candidates, model.id)) {
    out << file->string() << "\n";
    return 0;
  }
  refuse(err, shown_path(store) + " was written with an embedding model (id " + engine::model_id_hex(model.id) + ", " +
                  std::to_string(model.width) + " dimensions) that no model file " +
                  (given ? "at or beside " + shown_path(*given) + ", " : std::string()) +
                  "in TavelQuorn's model folders or where the store noted its models carries. Put that model file "
                  "back and name it: `TAVELQUORN_MODEL_PATH=<that file> scripts/install`; or move every memory to "
                  "a model you have: `TAVELQUORN_MODEL_PATH=<model.gguf> tavelquorn_reembed " + shown_path(store) +
                  "`, which also links that model for the daemons AI clients start");
  return 1;
}

}  // namespace tq::reembed
