#include "client_config/config_file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "client_config/entry_removal.h"
#include "client_config/file_facts.h"

namespace tq::client_config {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kGroupOther = 0077;
// As the system's own path resolution gives up.
constexpr int kMostLinkHops = 40;

base::FileError error_at(const fs::path& path) { return base::FileError::from_errno(errno, path.string()); }

// The backup is made once and stays, unless what stands there is empty: no
// backup is ever blank (a blank file gets none), so an empty one is what an
// earlier failed write left, and the whole text takes its place.
Status<base::FileError> keep_backup(const fs::path& backup, const std::string& text, mode_t mode) {
  // Creating it exclusively is also the existence test: a look first would
  // let two writers that both saw no backup race, and the loser would fail
  // its whole write.
  auto made = base::write_new_file(backup, text, mode);
  if (made.ok() || made.error().kind != base::FileError::Kind::kAlreadyExists) return made;
  auto standing = read_config_text(backup);
  if (!standing.ok() || !is_ascii_blank(standing.value())) return {};
  base::AtomicWriteOptions options;
  options.mode = mode;
  options.unique_temporary = true;
  return base::write_file_atomic(backup, text, options);
}

}  // namespace

Result<std::string, base::FileError> read_config_text(const fs::path& path) {
  return base::read_file(path, kConfigFileCap);
}

fs::path backup_path_for(const fs::path& target) {
  fs::path backup = target;
  backup += ".bak-original";
  return backup;
}

Result<fs::path, base::FileError> written_path_for(const fs::path& config) {
  std::error_code ec;
  fs::path target = fs::canonical(config, ec);
  if (!ec) return target;
  // Something on the way is missing: follow the links by hand to the name
  // the last one gives, which is where the file is to be.
  fs::path at = config;
  int hops = 0;
  for (;; ++hops) {
    const fs::file_status status = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(status)) break;
    if (hops == kMostLinkHops) return make_err(base::FileError::from_errno(ELOOP, config.string()));
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return make_err(base::FileError::from_errno(ec.value(), at.string()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  if (hops == 0) return config;
  const fs::path folder = at.parent_path().empty() ? fs::path(".") : at.parent_path();
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec || !is_folder(real_folder)) {
    // Writing a plain file in the link's place would cut it off from the
    // file it is meant to share.
    return make_err(base::FileError::refused(ENOENT, config.string(),
                            "it is a link to " + at.string() + ", whose folder " + folder.string() +
                                " doesn't exist, so nothing was written; create that folder (or check out the files "
                                "the link belongs to), then try again"));
  }
  return real_folder / at.filename();
}

fs::path config_backup_path(const fs::path& config) {
  auto target = written_path_for(config);
  return backup_path_for(target.ok() ? target.value() : config);
}

bool carries_client_token(std::string_view text) {
  return text.find("TAVELQUORN_CLIENT_TOKEN") != std::string_view::npos;
}

Status<base::FileError> write_config_file(const fs::path& path, const std::optional<std::string>& previous_text,
                                          std::string_view new_text) {
  TQ_ASSIGN_OR_RETURN(const fs::path target, written_path_for(path));

  // The owner's bits only ever narrow what a new file starts with.
  std::optional<mode_t> noted_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) noted_mode = st.st_mode & 07777;
  if (noted_mode && (*noted_mode & S_IWUSR) == 0) {
    // The person took the write permission away; replacing the file by a
    // rename would override that, so it is not touched at all.
    return make_err(base::FileError::refused(
        EACCES, target.string(),
        "it is read-only, so it was left as it is; to let TavelQuorn change it, make it writable (chmod u+w " +
            target.string() + "), then try again"));
  }
  const mode_t created_mode = noted_mode ? (*noted_mode & kOwnerOnly) : kOwnerOnly;

  // A text that holds nothing but this system's own entry is this system's
  // writing, not the person's: backing it up would offer it back as theirs.
  if (previous_text && !is_ascii_blank(*previous_text) && !holds_only_own_entry(target, *previous_text)) {
    TQ_TRY(keep_backup(backup_path_for(target), *previous_text, created_mode));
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
