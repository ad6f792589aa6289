/*
 * Turns a store's runtime record into text and back, and picks the runtime base from it. The
 * writer resolves the folder and adds this process's pid; the reader parses both lines strictly
 * and then tests the folder as it stands now, so a well-formed record can still be refused.
 * store_runtime_base treats a missing record and a refused one alike.
 */
#include "platform/runtime_record.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/user_folders.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

// A path and a pid; far more is not a record.
constexpr size_t kMaxRecordBytes = 8192;

PlatformError not_a_record(const fs::path& file, std::string_view why) {
  return os_error_with_message(EINVAL, file.string() + " is not a runtime folder record: " + std::string(why));
}

}  // namespace

std::string runtime_record_text(const RuntimeRecord& record) {
  return record.base.string() + "\npid " + std::to_string(record.pid) + "\n";
}

Result<std::optional<RuntimeRecord>, PlatformError> read_runtime_record(const fs::path& canonical_store) {
  const fs::path file = canonical_store / kRuntimeRecordName;
  auto read = read_regular_file_capped(file, kMaxRecordBytes);
  if (!read.ok()) {
    // Only a missing file counts as no record; other read failures stay errors, so a caller can
    // tell the two apart.
    if (read.error().code == ENOENT) return std::optional<RuntimeRecord>();
    return make_err(os_error_with_message(read.error().code, file.string() + ": " + read.error().message));
  }
  if (read.value().truncated) return make_err(not_a_record(file, "it is too long"));
  const std::string_view text(reinterpret_cast<const char*>(read.value().bytes.data()), read.value().bytes.size());
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return make_err(not_a_record(file, "it has no pid line"));
  const std::string_view folder = text.substr(0, first_end);
  std::string_view pid_line = text.substr(first_end + 1);
  // The closing line feed is optional, but just one is dropped: a second would stay in pid_line
  // and fail the number check.
  if (pid_line.ends_with('\n')) pid_line.remove_suffix(1);
  // The empty test comes first because front() needs a character. A NUL is refused since system
  // calls would stop at it and check a shorter path than the one returned.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos) {
    return make_err(not_a_record(file, "its first line is not an absolute folder"));
  }
  RuntimeRecord record{fs::path(std::string(folder)), 0};
  constexpr std::string_view kPidPrefix = "pid ";
  const char* digits = pid_line.data() + kPidPrefix.size();
  const char* end = pid_line.data() + pid_line.size();
  // from_chars must use up the whole rest, so "pid 42x" fails. A number too large for pid_t leaves
  // record.pid at its initial 0, which the last test refuses along with negative ones.
  if (!pid_line.starts_with(kPidPrefix) || digits == end ||
      std::from_chars(digits, end, record.pid).ptr != end || record.pid <= 0) {
    return make_err(not_a_record(file, "its second line is not \"pid <number>\""));
  }
  if (auto checked = check_private_dir(record.base); !checked.ok()) {
    return make_err(os_error_with_message(checked.error().code, "the runtime folder recorded in " + file.string() +
                                                                    " is refused: " + checked.error().message));
  }
  return std::optional<RuntimeRecord>(std::move(record));
}

Status<PlatformError> write_runtime_record(const fs::path& canonical_store, const fs::path& base) {
  // A link in the folder's path would fail the readers' checks.
  std::error_code ec;
  const fs::path resolved = fs::canonical(base, ec);
  if (ec) return make_err(os_error_with_message(ec.value(), base.string() + ": " + ec.message()));
  const std::string text = runtime_record_text(RuntimeRecord{resolved, ::getpid()});
  auto written = base::write_file_atomic(canonical_store / kRuntimeRecordName, text, {0600, false});
  if (!written.ok()) return make_err(os_error_with_message(written.error().os_code, written.error().message()));
  return {};
}

Result<fs::path, PlatformError> store_runtime_base(const fs::path& canonical_store) {
  auto recorded = read_runtime_record(canonical_store);
  // The error of an unusable record is dropped here; read_runtime_record is the call that shows
  // it.
  if (recorded.ok() && recorded.value()) return recorded.value()->base;
  return user_runtime_dir();
}

}  // namespace tq::platform
