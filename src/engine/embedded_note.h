// The reader of notes embedded in another note ("![[...]]") that the
// vault-link pass hands to its link extractor. The path comes from the
// note's text, so it is not trusted: only a relative path that stays inside
// the vault folder, after every link in it is followed, names a note, and
// only a regular file of at most 2,000,000 bytes is read. Every refusal and
// failure gives none, silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tq::engine {

inline constexpr uint64_t kEmbeddedNoteMaxBytes = 2000000;

class EmbeddedNoteReader {
 public:
  explicit EmbeddedNoteReader(std::filesystem::path vault_root);

  // The note's text with invalid UTF-8 replaced, or none.
  std::optional<std::string> read(std::string_view relative_path) const;

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> canonical_root_;
};

}  // namespace tq::engine
