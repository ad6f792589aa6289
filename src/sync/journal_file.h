// The file "sync_journal.jsonl" of a store folder: one compact JSON line per
// journaled change, appended without flushing, compacted by a flushed
// rewrite, all through the store's FileSystem. Also what opening the
// journal mends: a last line cut short by a crash is dropped (or terminated
// when it is whole), so the next append starts a line of its own, and a
// journal that is not UTF-8 is set aside under a ".corrupt-<ms>" name and
// started empty. Touches only the journal, its temporary names and its
// set-aside names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "records/sync_records.h"
#include "store/file_system.h"

namespace tq::sync {

using records::JournalLine;

std::filesystem::path journal_path(const std::filesystem::path& store_dir);

// Every line that reads, in file order; blank lines and lines that do not
// read are passed over. A journal that is not UTF-8 is Io.
EngineResult<std::vector<JournalLine>> read_sync_journal(const std::filesystem::path& path, store::FileSystem& files);

// Replaces the journal by the lines: written to a temporary file beside it,
// flushed and renamed over it. On failure the journal is unchanged.
EngineStatus rewrite_sync_journal(const std::filesystem::path& store_dir, const std::vector<JournalLine>& lines,
                                  store::FileSystem& files);

// Appends the line and its line feed in one write; never creates the file.
EngineStatus append_journal_line(const std::filesystem::path& path, const JournalLine& line, store::FileSystem& files);

// What opening an existing journal found and mended.
struct OpenedJournal {
  std::vector<JournalLine> lines;
  bool cut_tail = false;                  // an unterminated last line was dropped
  std::filesystem::path set_aside;        // not empty: the journal was not UTF-8 and was moved here
};

// Reads the journal for the loader, mending it first: an unterminated last
// line that reads as a whole line gets its line feed, any other one is cut
// off; a journal that is not UTF-8 is renamed to
// "sync_journal.jsonl.corrupt-<now_ms>" and an empty journal takes its
// place. File errors are Io.
EngineResult<OpenedJournal> open_sync_journal(const std::filesystem::path& store_dir, uint64_t now_ms,
                                              store::FileSystem& files);

// Io from a failed file operation of the journal's own.
EngineError journal_io_error(int os_code, const std::string& context);

}  // namespace tq::sync
