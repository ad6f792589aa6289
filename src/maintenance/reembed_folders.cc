/*
 * Prepares the source path of a re-embedding and copies the files that live beside the store into
 * the migrated one. carry_side_files lists the source folder, passes over the names
 * is_store_own_file claims and those the migration already has, and hands the rest to the file or
 * folder copier. The migrated store must therefore be written before the files are carried. A
 * failed copy stops the run of copies and leaves what was already copied in place.
 */
#include "maintenance/reembed_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/atomic_file.h"
#include "base/text.h"
#include "engine/open_store.h"
#include "local_state/model_note.h"
#include "platform/runtime_record.h"
#include "store/file_names.h"
#include "store/store_copies.h"
#include "store/store_lock.h"
#include "store/stored_codes.h"
#include "store/stored_text_index.h"

namespace tq::maintenance {

namespace fs = std::filesystem;

Result<fs::path, Error> reembed_source_path(std::string_view argument) {
  const fs::path given{std::string(argument)};
  fs::path rebuilt;
  bool first = true;
  for (const fs::path& part : given) {
    const bool dot = part == ".";
    // A trailing separator shows up as an empty last component. A leading "." is kept, so
    // "./store/." becomes "./store" and a lone "." is still there for the check below to refuse.
    if (part.empty() || (dot && !first)) continue;
    rebuilt /= part;
    first = false;
  }
  // std::prev needs at least one component, so an empty argument is handled apart and then refused
  // with the others.
  const fs::path last = rebuilt.empty() ? fs::path() : *std::prev(rebuilt.end());
  if (last.empty() || last == "." || last == ".." || last == rebuilt.root_path() || last == "/")
    return make_err(Error{base::debug_quoted(argument) +
                          " has no final path component to name a sibling directory after; pass a real store "
                          "directory, not \"/\", \".\", or \"..\""});
  return rebuilt;
}

bool is_store_own_file(std::string_view name) {
  for (std::string_view suffix : {store::kSegmentSuffix, store::kCheckpointSuffix, store::kCheckpointTempSuffix,
                                  store::kIntentSuffix, store::kTornSuffix}) {
    if (name.ends_with(suffix)) return true;
  }
  // The saved codes belong to the old model's vectors; the saved full-text
  // index is one the migrated store's own open makes again.
  return name == store::kLockFileName || name == store::kLockInfoFileName ||
         name == engine::kLastStartFailureFileName || name == engine::kSpaceProbeFileName ||
         name == store::kStoredCodesName || name == store::kStoredTextIndexName || name == store::kSwapDoneNoteName ||
         name == platform::kRuntimeRecordName || name == daemon::kModelNoteFileName;
}

namespace {

Status<Error> copy_file_with_mode(const fs::path& from, const fs::path& to) {
  auto bytes = base::read_file(from);
  if (!bytes.ok()) return make_err(Error{"failed to read " + from.string() + ": " + bytes.error().message()});
  base::AtomicWriteOptions options;
  struct stat st{};
  // The mask keeps the permission bits alone: a regular file with st_mode 0100640 is written with
  // 0640. If lstat fails, the mode stays at the default of the write options.
  if (::lstat(from.c_str(), &st) == 0) options.mode = st.st_mode & 0777;
  auto written = base::write_file_atomic(to, *bytes, options);
  if (!written.ok())
    return make_err(Error{"failed to copy " + from.string() + " to " + to.string() + ": " + written.error().message()});
  return {};
}

// A folder copied whole, links and special files inside it left out.
Status<Error> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return make_err(Error{"failed to create " + to.string() + ": " + ec.message()});
  fs::permissions(to, fs::status(from, ec).permissions(), ec);
  // One error code serves the whole loop: a failed status leaves by the break, a failed increment
  // ends the loop condition, and both are reported after it. Links and special files in here are
  // passed over without a call to `left`, which hears about top-level names.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    const fs::path target = to / it->path().filename();
    if (type == fs::file_type::regular) {
      TQ_TRY(copy_file_with_mode(it->path(), target));
    } else if (type == fs::file_type::directory) {
      TQ_TRY(copy_folder(it->path(), target));
    }
  }
  if (ec) return make_err(Error{"failed to read " + from.string() + ": " + ec.message()});
  return {};
}

}  // namespace

Status<Error> carry_side_files(const fs::path& source, const fs::path& migration,
                               const std::function<void(std::string_view name)>& carried,
                               const std::function<void(std::string_view name, std::string_view why)>& left) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The listing is completed before the first copy, so a folder that cannot be listed fails with
  // nothing carried. Sorting it then gives the callbacks a fixed order.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return make_err(Error{"failed to list " + source.string() + ": " + ec.message()});
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (is_store_own_file(name)) continue;
    const fs::path to = migration / name;
    // symlink_status does not follow links, so even a dangling link in the migration folder counts
    // as a name already taken.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
      if (left) left(name, "the migrated store made its own");
      continue;
    }
    // The type is that of the entry itself, so a link to a file or folder is reported to `left`
    // and its target is not copied.
    const fs::file_type type = entry.symlink_status(ec).type();
    if (type == fs::file_type::regular) {
      TQ_TRY(copy_file_with_mode(entry.path(), to));
    } else if (type == fs::file_type::directory) {
      TQ_TRY(copy_folder(entry.path(), to));
    } else {
      if (left) left(name, type == fs::file_type::symlink ? "it is a link" : "it is neither a file nor a folder");
      continue;
    }
    if (carried) carried(name);
  }
  return {};
}

}  // namespace tq::maintenance
