#include "client_model.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "client_config/entry_stores.h"
#include "local_state/well_known_paths.h"

namespace tq::reembed {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return base::displayable_text(path.string()); }

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Whether a daemon that an entry starts serves `store` (resolved): the
// store a client's start reaches by itself, or one an entry names. Another
// store keeps the link, which the clients of the store they serve run with.
bool clients_serve(const fs::path& store) {
  if (canonical_or_none(daemon::client_data_dir()) == store) return true;
  for (const fs::path& named : client_config::stores_named_in_entries({}))
    if (canonical_or_none(named) == store) return true;
  return false;
}

// Points `link` at `target` in one rename, so a daemon starting meanwhile
// finds the old model or the new one, never no link.
std::optional<std::string> relink(const fs::path& link, const fs::path& target) {
  const fs::path staged = link.parent_path() / ("." + link.filename().string() + "." + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(staged, ec);
  fs::create_symlink(target, staged, ec);
  if (!ec) fs::rename(staged, link, ec);
  if (!ec) return std::nullopt;
  std::error_code cleanup_ec;
  fs::remove(staged, cleanup_ec);
  return ec.message();
}

// What the model.gguf beside the programs in `folder` now means for the
// daemons an AI client starts from there: a link of the install pointed at
// `model`, a file of the person's left with what it means; none when it
// already is `model` or there is none.
std::optional<std::string> record_model_beside(const fs::path& folder, const fs::path& store, const fs::path& model) {
  const fs::path link = folder / "model.gguf";
  std::error_code ec;
  if (fs::is_symlink(link, ec)) {
    if (canonical_or_none(link) == model) return std::nullopt;
    if (std::optional<std::string> failed = relink(link, model))
      return "couldn't link " + shown(link) + " to " + shown(model) + " (" + *failed +
             "), so a daemon that an AI client starts still refuses " + shown(store) +
             ": run scripts/install with TAVELQUORN_MODEL_PATH set to " + shown(model);
    return "a daemon that an AI client starts runs with " + shown(model) + " from now on (linked as " + shown(link) +
           ")";
  }
  const std::optional<fs::path> shipped = daemon::default_model_file(folder, "model.gguf");
  if (!shipped || canonical_or_none(*shipped) == model) return std::nullopt;
  return "left " + shown(*shipped) + " alone: it is not a link; a daemon that an AI client starts runs with it and "
         "refuses " + shown(store) + " until " + shown(model) + " (or a link to it) takes its place";
}

}  // namespace

std::vector<std::string> record_model_for_clients(const fs::path& store, const fs::path& model) {
  const std::optional<fs::path> store_real = canonical_or_none(store);
  const std::optional<fs::path> model_real = canonical_or_none(model);
  if (!store_real || !model_real || !clients_serve(*store_real)) return {};

  if (std::optional<std::string> configured = daemon::env_from_client_config("TAVELQUORN_MODEL_PATH")) {
    if (canonical_or_none(*configured) == model_real) return {};
    return {"this system's Claude Desktop entry names " + base::displayable_text(*configured) +
            " as the embedding model, so a daemon that an AI client starts refuses " + shown(store) +
            ": set TAVELQUORN_MODEL_PATH in that entry's \"env\" to " + shown(*model_real)};
  }

  // Entries name the programs of the folder their setup ran from: this
  // one's, and the installation's when this program is another copy (the
  // build's), whose entries every client written by the installed setup
  // starts.
  std::vector<fs::path> folders;
  if (std::optional<fs::path> own = daemon::program_folder()) folders.push_back(*own);
  if (std::optional<fs::path> installed = daemon::installed_program_folder()) {
    const std::optional<fs::path> installed_real = canonical_or_none(*installed);
    if (installed_real && fs::is_directory(*installed_real) &&
        std::find(folders.begin(), folders.end(), *installed_real) == folders.end())
      folders.push_back(*installed_real);
  }
  std::vector<std::string> lines;
  for (const fs::path& folder : folders)
    if (std::optional<std::string> line = record_model_beside(folder, store, *model_real)) lines.push_back(*line);
  return lines;
}

}  // namespace tq::reembed
