/*
 * Loads a source store into memory for migration and splits it into write groups.
 * read_source_entries recovers the key index, loads the dictionaries, then follows the index to
 * the records; write_groups relies on the order that leaves. A single unreadable record fails the
 * whole read, so the caller gets a complete list or an error.
 */
#include "maintenance/reembed_entries.h"

#include <algorithm>

#include "base/text.h"
#include "engine/record_sections.h"
#include "store/dictionary_loader.h"
#include "store/recovery.h"
#include "store/segment_reader.h"

namespace tq::maintenance {

namespace fs = std::filesystem;

namespace {

Error failure(std::string message) { return Error{std::move(message)}; }

}  // namespace

Result<SourceEntries, Error> read_source_entries(const fs::path& dir, store::FileSystem& fsys) {
  auto recovered = store::open_checkpoint_state(dir, fsys);
  if (!recovered.ok())
    return make_err(failure("failed to recover " + dir.string() + ": " + recovered.error().to_string()));
  auto dictionaries = store::read_dictionary_record(dir, fsys);
  if (!dictionaries.ok())
    return make_err(
        failure("failed to load dictionaries from " + dir.string() + ": " + dictionaries.error().to_string()));

  const store::KeyIndex& index = recovered->key_index;
  SourceEntries out;
  out.index_live_count = index.live_count();
  out.entries.reserve(index.size());
  for (const auto& [key, at] : index.entries()) {
    MigrationEntry entry;
    entry.key = key;
    entry.lsn = at.lsn;
    entry.record_type = at.record_type;
    // An eviction marker needs just its key, lsn and record type. Its record is not read, so
    // header, sections and text keep their defaults.
    if (at.deleted && at.record_type == store::record_type::kEvict) {
      entry.kind = EntryKind::kEvicted;
      out.entries.push_back(std::move(entry));
      continue;
    }
    entry.kind = at.deleted ? EntryKind::kTombstone : EntryKind::kLive;
    auto record = store::read_record_at(dir, at.segment_id, at.offset, *dictionaries, fsys);
    if (!record.ok())
      return make_err(failure(std::string(at.deleted ? "failed to read tombstone for a key: "
                                                     : "failed to read a live object: ") +
                              record.error().to_string()));
    store::DataBody* body = store::as_data(record->body);
    if (!body)
      return make_err(failure(at.deleted ? "tombstoned entry's record_type says Data but its body wasn't"
                                         : "live entry's record_type says Data but its body wasn't"));
    entry.header = body->header;
    // The sections were expanded by the read and the new store has none of
    // the source's dictionaries, so every record is written plain.
    entry.header.dict_id = 0;
    entry.sections = std::move(body->sections);
    // This must follow the move above, since it reads the entry's own sections. A live object
    // without text gets an empty string, not an error.
    if (entry.kind == EntryKind::kLive) entry.text = engine::decode_text_section(entry.sections).value_or("");
    out.entries.push_back(std::move(entry));
  }
  // Entries of one lsn must end up side by side for write_groups, and the key settles ties: (7,b),
  // (5,c), (7,a) becomes (5,c), (7,a), (7,b).
  std::sort(out.entries.begin(), out.entries.end(), [](const MigrationEntry& a, const MigrationEntry& b) {
    return a.lsn != b.lsn ? a.lsn < b.lsn : a.key < b.key;
  });
  return out;
}

// Expects entries sorted by lsn, since just neighbours are compared: lsns 5, 7, 7 give [0,1) and
// [1,3). An empty list gives no groups.
std::vector<std::pair<size_t, size_t>> write_groups(const std::vector<MigrationEntry>& entries) {
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t begin = 0; begin < entries.size();) {
    size_t end = begin + 1;
    while (end < entries.size() && entries[end].lsn == entries[begin].lsn) ++end;
    groups.emplace_back(begin, end);
    begin = end;
  }
  return groups;
}

}  // namespace tq::maintenance
