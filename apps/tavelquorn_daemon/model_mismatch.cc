#include "model_mismatch.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

#include "base/text.h"
#include "engine/open_store.h"
#include "models/llama_backend.h"
#include "store/file_system.h"

namespace tq::daemon_app {

namespace fs = std::filesystem;

namespace {

// A folder's name as messages show it.
std::string shown(const fs::path& path) { return base::displayable_text(path.string()); }

// Embedding models are a few hundred MiB; the chat models that may share
// their folder run to gigabytes and are not hashed on a failed start.
constexpr uintmax_t kLargestEmbeddingModel = uintmax_t{2} << 30;

// The candidate whose contents hash to the model id, if any.
std::optional<fs::path> file_with_model_id(const std::vector<fs::path>& candidates, const engine::EmbeddingModelId& id) {
  for (const fs::path& file : candidates) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kLargestEmbeddingModel) continue;
    auto digest = models::model_file_sha256(file);
    if (digest.ok() && std::equal(id.begin(), id.end(), digest->begin())) return file;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> candidate_model_files(const std::vector<fs::path>& folders, const fs::path& opened) {
  std::set<fs::path> found;
  std::error_code ec;
  const fs::path opened_canonical = fs::weakly_canonical(opened, ec);
  for (const fs::path& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      if (base::ascii_lower(file.extension().string()) != ".gguf") continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(file, type_ec)) continue;
      const fs::path canonical = fs::weakly_canonical(file, type_ec);
      if (type_ec || canonical == opened_canonical) continue;
      found.insert(canonical);
    }
    ec.clear();
  }
  return {found.begin(), found.end()};
}

std::optional<std::string> model_mismatch_text(const fs::path& store_dir, const fs::path& opened,
                                               const std::vector<fs::path>& candidates) {
  auto written = engine::written_embedding_model(store_dir, store::FileSystem::real());
  if (!written.ok() || !*written) return std::nullopt;
  const engine::WrittenModel& model = **written;
  const std::string reembed = "To move every memory to " + shown(opened.filename()) +
                              " instead, re-embed the store: `tavelquorn_reembed " + shown(store_dir) +
                              "` with TAVELQUORN_MODEL_PATH set to " + shown(opened) + ".";
  const std::string opened_line = "TavelQuorn was started with the embedding model " + shown(opened) +
                                  ", but the memories in " + shown(store_dir) + " were written with ";
  if (std::optional<fs::path> file = file_with_model_id(candidates, model.id)) {
    return opened_line + shown(file->filename()) + " (" + shown(*file) +
           "). The model path is most likely wrong: set TAVELQUORN_MODEL_PATH (or the model path in the client "
           "configuration) to " + shown(*file) + " and start TavelQuorn again. " + reembed;
  }
  return opened_line + "another model file, one that is not here (its id " + engine::model_id_hex(model.id) + ", " +
         std::to_string(model.width) +
         " dimensions). The model path may be wrong: set TAVELQUORN_MODEL_PATH (or the model path in the client "
         "configuration) to the model file this store was written with and start TavelQuorn again. " + reembed;
}

}  // namespace tq::daemon_app
