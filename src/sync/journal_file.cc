#include "sync/journal_file.h"

#include "sync/sync_files.h"

namespace tq::sync {
namespace fs = std::filesystem;

namespace {

std::string journal_text(const std::vector<JournalLine>& lines) {
  std::string text;
  for (const JournalLine& line : lines) {
    text += records::write_journal_line(line);
    text.push_back('\n');
  }
  return text;
}

}  // namespace

EngineError journal_io_error(int os_code, const std::string& context) {
  return EngineError::from_io(IoError::from_os(os_code, context));
}

fs::path journal_path(const fs::path& store_dir) { return store_dir / "sync_journal.jsonl"; }

EngineResult<std::vector<JournalLine>> read_sync_journal(const fs::path& path, store::FileSystem& files) {
  TQ_ASSIGN_OR_RETURN(std::string text, read_sync_file(path, files));
  auto lines = records::read_journal(text);
  if (!lines.ok())
    return make_err(EngineError::from_io(IoError(IoErrorKind::InvalidData, path.string() + ": " + lines.error().message)));
  return std::move(lines).value();
}

EngineStatus rewrite_sync_journal(const fs::path& store_dir, const std::vector<JournalLine>& lines,
                                  store::FileSystem& files) {
  return replace_sync_file(store_dir, journal_path(store_dir).filename().string(), journal_text(lines), files);
}

EngineStatus append_journal_line(const fs::path& path, const JournalLine& line, store::FileSystem& files) {
  return append_to_sync_file(path, records::write_journal_line(line) + "\n", files);
}

EngineResult<OpenedJournal> open_sync_journal(const fs::path& store_dir, uint64_t now_ms, store::FileSystem& files) {
  const fs::path path = journal_path(store_dir);
  TQ_ASSIGN_OR_RETURN(std::string text, read_sync_file(path, files));
  OpenedJournal opened;

  // One write puts a whole line and its line feed at the end, so text after
  // the last line feed is what a crash left of a line being written.
  if (!text.empty() && text.back() != '\n') {
    const size_t tail_start = text.rfind('\n') + 1;  // npos + 1 is 0
    std::string_view tail = std::string_view(text).substr(tail_start);
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
    if (records::read_journal_line(tail).ok()) {
      TQ_TRY(append_to_sync_file(path, "\n", files));
      text.push_back('\n');
    } else {
      TQ_TRY(cut_sync_file(path, tail_start, files));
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
  TQ_ASSIGN_OR_RETURN(opened.set_aside, set_aside_sync_file(path, now_ms, files));
  TQ_TRY(create_empty_sync_file(path, files));
  return opened;
}

}  // namespace tq::sync
