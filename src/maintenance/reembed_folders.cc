#include "maintenance/reembed_folders.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/folder_rename.h"

namespace tq::maintenance {

namespace fs = std::filesystem;

Result<fs::path, Error> reembed_source_path(std::string_view argument) {
  const fs::path given{std::string(argument)};
  fs::path rebuilt;
  bool first = true;
  for (const fs::path& part : given) {
    const bool dot = part == ".";
    if (part.empty() || (dot && !first)) continue;
    rebuilt /= part;
    first = false;
  }
  const fs::path last = rebuilt.empty() ? fs::path() : *std::prev(rebuilt.end());
  if (last.empty() || last == "." || last == ".." || last == rebuilt.root_path() || last == "/")
    return make_err(Error{base::debug_quoted(argument) +
                          " has no final path component to name a sibling directory after; pass a real store "
                          "directory, not \"/\", \".\", or \"..\""});
  return rebuilt;
}

fs::path migration_path_of(const fs::path& source) { return fs::path(source.string() + ".migrating"); }

fs::path aside_path_of(const fs::path& source, uint64_t unix_ms) {
  return fs::path(source.string() + ".pre-migration-" + std::to_string(unix_ms));
}

Status<Error> carry_side_files(const fs::path& source, const fs::path& migration,
                               const std::function<void(std::string_view name)>& carried) {
  for (const char* name : kCarriedFiles) {
    const fs::path from = source / name;
    const fs::path to = migration / name;
    auto bytes = base::read_file(from);
    if (!bytes.ok()) {
      if (bytes.error().not_found()) continue;
      return make_err(Error{"failed to read " + from.string() + ": " + bytes.error().message()});
    }
    base::AtomicWriteOptions options;
    struct stat st{};
    if (::stat(from.c_str(), &st) == 0) options.mode = st.st_mode & 0777;
    auto written = base::write_file_atomic(to, *bytes, options);
    if (!written.ok())
      return make_err(
          Error{"failed to copy " + from.string() + " to " + to.string() + ": " + written.error().message()});
    if (carried) carried(name);
  }
  return {};
}

Status<Error> swap_migrated_store(const fs::path& source, const fs::path& migration, const fs::path& aside,
                                  const std::function<void()>& named_aside) {
  auto named = platform::rename_no_replace(migration, aside);
  if (!named.ok())
    return make_err(Error{"failed to move the migrated store to " + aside.string() + " before the swap: " +
                          named.error().message + "; nothing was swapped, " + source.string() +
                          " still holds the original"});
  if (named_aside) named_aside();
  auto swapped = platform::exchange_names(source, aside);
  if (!swapped.ok())
    return make_err(Error{"failed to swap the migrated store into place: " + swapped.error().message + "; " +
                          source.string() + " still holds the original and the migrated store is at " +
                          aside.string()});
  return {};
}

}  // namespace tq::maintenance
