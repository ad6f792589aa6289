/*
 * Runs a file through up to two calls of the private check: one without bytes, which can settle
 * the answer before the file is opened, and one with its contents.
 */
#include "ingest/private_reason.h"

#include <cstdint>
#include <utility>

#include "ingest/file_ingest.h"
#include "ingest/root_files.h"

namespace tq::ingest {

std::optional<std::string> private_reason_of(const std::filesystem::path& root, std::string_view relative,
                                             const std::filesystem::path& path, const sources::PrivateFileCheck& check) {
  if (!check) return std::string(kNamedLikePrivate);
  if (std::optional<std::string> by_name = check(relative, std::nullopt)) return by_name;
  auto opened = open_file_below(root, relative);
  if (!opened.ok()) return std::nullopt;
  const uint64_t cap = file_size_cap(path);
  if (static_cast<uint64_t>(opened->st.st_size) > cap) return std::nullopt;
  auto bytes = read_opened_file(*opened, cap);
  // The size is compared again after reading, because the file may have grown since its status was
  // taken.
  if (!bytes.ok() || bytes->size() > cap) return std::nullopt;
  return check(relative, *bytes);
}

sources::PrivateFileJudge private_file_judge(std::filesystem::path root, sources::PrivateFileCheck check) {
  // The returned function owns its root and check, so it can outlive the arguments given here.
  return [root = std::move(root), check = std::move(check)](std::string_view relative,
                                                            const std::filesystem::path& path) {
    return private_reason_of(root, relative, path, check);
  };
}

}  // namespace tq::ingest
