#include "sync/journal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/text.h"

namespace tq::sync {
namespace fs = std::filesystem;

namespace {

EngineError from_file_error(const base::FileError& error, std::string_view doing) {
  return journal_io_error(error.os_code, std::string(doing) + " " + error.path);
}

std::string journal_text(const std::vector<JournalLine>& lines) {
  std::string text;
  for (const JournalLine& line : lines) {
    text += records::write_journal_line(line);
    text.push_back('\n');
  }
  return text;
}

EngineStatus write_at_end(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_err(journal_io_error(errno, "opening " + path.string()));
  const bool written = base::write_all(fd, bytes);
  const int write_errno = errno;
  ::close(fd);
  if (!written) return make_err(journal_io_error(write_errno, "appending to " + path.string()));
  return {};
}

}  // namespace

EngineError journal_io_error(int os_code, const std::string& context) {
  return EngineError::from_io(IoError::from_os(os_code, context));
}

fs::path journal_path(const fs::path& store_dir) { return store_dir / "sync_journal.jsonl"; }

EngineResult<std::vector<JournalLine>> read_sync_journal(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return make_err(from_file_error(bytes.error(), "reading"));
  auto lines = records::read_journal(*bytes);
  if (!lines.ok())
    return make_err(EngineError::from_io(IoError(IoErrorKind::InvalidData, path.string() + ": " + lines.error().message)));
  return std::move(lines).value();
}

EngineStatus rewrite_sync_journal(const fs::path& store_dir, const std::vector<JournalLine>& lines) {
  auto written = base::write_file_atomic(journal_path(store_dir), journal_text(lines), kOwnerOnly);
  if (!written.ok()) return make_err(from_file_error(written.error(), "rewriting"));
  return {};
}

EngineStatus append_journal_line(const fs::path& path, const JournalLine& line) {
  return write_at_end(path, records::write_journal_line(line) + "\n");
}

EngineResult<OpenedJournal> open_sync_journal(const fs::path& store_dir, uint64_t now_ms) {
  const fs::path path = journal_path(store_dir);
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return make_err(from_file_error(bytes.error(), "reading"));
  std::string& text = *bytes;
  OpenedJournal opened;

  // One write puts a whole line and its line feed at the end, so text after
  // the last line feed is what a crash left of a line being written.
  if (!text.empty() && text.back() != '\n') {
    const size_t tail_start = text.rfind('\n') + 1;  // npos + 1 is 0
    std::string_view tail = std::string_view(text).substr(tail_start);
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
    if (records::read_journal_line(tail).ok()) {
      TQ_TRY(write_at_end(path, "\n"));
      text.push_back('\n');
    } else {
      if (::truncate(path.c_str(), static_cast<off_t>(tail_start)) != 0)
        return make_err(journal_io_error(errno, "cutting the torn last line of " + path.string()));
      text.resize(tail_start);
      opened.cut_tail = true;
    }
  }

  auto lines = records::read_journal(text);
  if (lines.ok()) {
    opened.lines = std::move(lines).value();
    return opened;
  }
  // Not UTF-8: the lines cannot be told apart from damage, so the file is
  // kept aside for a look and the store starts an empty journal.
  auto moved = base::set_aside_corrupt(path, now_ms);
  if (!moved.ok()) return make_err(from_file_error(moved.error(), "setting aside"));
  opened.set_aside = *moved;
  auto fresh = base::write_new_file(path, "", 0600);
  if (!fresh.ok()) return make_err(from_file_error(fresh.error(), "creating"));
  base::fsync_dir(store_dir);
  return opened;
}

}  // namespace tq::sync
