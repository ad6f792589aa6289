#include "client_config/config_file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "client_config/file_facts.h"

namespace tq::client_config {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kGroupOther = 0077;


base::FileError error_at(const fs::path& path) { return base::FileError::from_errno(errno, path.string()); }

}  // namespace

fs::path backup_path_for(const fs::path& target) {
  fs::path backup = target;
  backup += ".bak-original";
  return backup;
}

fs::path written_path_for(const fs::path& config) {
  std::error_code ec;
  fs::path target = fs::canonical(config, ec);
  return ec ? config : target;
}

fs::path config_backup_path(const fs::path& config) { return backup_path_for(written_path_for(config)); }

bool carries_client_token(std::string_view text) {
  return text.find("TAVELQUORN_CLIENT_TOKEN") != std::string_view::npos;
}

Status<base::FileError> write_config_file(const fs::path& path, const std::optional<std::string>& previous_text,
                                          std::string_view new_text) {
  const fs::path target = written_path_for(path);

  // The owner's bits only ever narrow what a new file starts with; a
  // read-only file stays read-only.
  std::optional<mode_t> noted_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) noted_mode = st.st_mode & 07777;
  const mode_t created_mode = noted_mode ? (*noted_mode & kOwnerOnly) : kOwnerOnly;

  if (previous_text && !is_ascii_blank(*previous_text)) {
    // The first backup stands for good. Creating it exclusively is also the
    // existence test: a look first would let two writers that both saw no
    // backup race, and the loser would fail its whole write.
    const fs::path backup = backup_path_for(target);
    auto made = base::write_new_file(backup, *previous_text, created_mode);
    if (!made.ok() && made.error().os_code != EEXIST) return made;
  }

  base::AtomicWriteOptions options;
  options.mode = created_mode;
  options.unique_temporary = true;
  TQ_TRY(base::write_file_atomic(target, new_text, options));

  // A file without a token gets its group and other bits back; the write
  // itself never exposed the new text to them.
  if (noted_mode && (*noted_mode & kGroupOther) != 0 && !carries_client_token(new_text)) {
    if (::chmod(target.c_str(), *noted_mode) != 0) return make_err(error_at(target));
  }
  return {};
}

}  // namespace tq::client_config
