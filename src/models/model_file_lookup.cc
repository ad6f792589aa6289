/*
 * Gathers the .gguf files of some folders, then hashes them one at a time until a digest starts
 * with the wanted id. Paths are made canonical first, so a file reached through several links is
 * hashed once and the model already opened is left out under whatever name it appears. Folders and
 * files that cannot be read are passed over without an error.
 */
#include "models/model_file_lookup.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.h"
#include "models/llama_backend.h"

namespace tq::models {

namespace fs = std::filesystem;

namespace {

// Embedding models are a few hundred MiB; the chat models that may share
// their folder run to gigabytes and are not hashed on a failed start.
constexpr uintmax_t kLargestEmbeddingModel = uintmax_t{2} << 30;

}  // namespace

std::vector<fs::path> candidate_model_files(const std::vector<fs::path>& folders, const fs::path& opened) {
  // The set both drops duplicates and gives the sorted order of the result.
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
    // One unreadable folder must not end the search; the next starts with no error set.
    ec.clear();
  }
  return {found.begin(), found.end()};
}

std::optional<fs::path> file_with_model_id(const std::vector<fs::path>& candidates, std::span<const uint8_t> id) {
  for (const fs::path& file : candidates) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kLargestEmbeddingModel) continue;
    auto digest = model_file_sha256(file);
    // The length check comes first because std::equal would read past the digest for a longer id.
    if (digest.ok() && id.size() <= digest->size() && std::equal(id.begin(), id.end(), digest->begin())) return file;
  }
  return std::nullopt;
}

}  // namespace tq::models
