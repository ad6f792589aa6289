#include "engine/embedded_note.h"

#include <fstream>

#include "fts/utf8.h"

namespace tq::engine {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

EmbeddedNoteReader::EmbeddedNoteReader(fs::path vault_root) : root_(std::move(vault_root)) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root_, ec);
  if (!ec) canonical_root_ = std::move(canonical);
}

std::optional<std::string> EmbeddedNoteReader::read(std::string_view relative_path) const {
  if (!canonical_root_ || relative_path.empty()) return std::nullopt;
  const fs::path relative(relative_path);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const fs::path& part : relative)
    if (part == "..") return std::nullopt;

  std::error_code ec;
  // Following every link, the file must still be inside the vault.
  const fs::path target = fs::canonical(*canonical_root_ / relative, ec);
  if (ec || !inside(target, *canonical_root_) || target == *canonical_root_) return std::nullopt;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const uintmax_t size = fs::file_size(target, ec);
  if (ec || size > kEmbeddedNoteMaxBytes) return std::nullopt;

  std::ifstream in(target, std::ios::binary);
  if (!in) return std::nullopt;
  // The file may have grown since it was measured: read one byte past the
  // cap at most, and refuse what went past it.
  std::string bytes(kEmbeddedNoteMaxBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  const size_t got = static_cast<size_t>(in.gcount());
  if (got > kEmbeddedNoteMaxBytes) return std::nullopt;
  bytes.resize(got);
  return fts::utf8_lossy(bytes);
}

}  // namespace tq::engine
