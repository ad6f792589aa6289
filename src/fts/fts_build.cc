/*
 * Collects the texts of live memories in one pass over the sorted entries, noting unreadable
 * records and flagged keys on the way, and inserts them only after the last read, so an
 * unavailable dictionary ends the build before any indexing.
 */
#include "fts/fts_build.h"

#include <algorithm>

#include "fts/utf8.h"

namespace tq::fts {

inline constexpr size_t kLongTextBytes = 6000;

Result<FtsBuild, DictionaryUnavailable> FtsIndex::build(const FtsRecords& records, bool normalize) {
  FtsBuild build{FtsIndex(normalize), {}, {}, {}, {}, {}, {}, 0};
  std::vector<FtsEntry> entries = records.index_entries();
  // The key lists filled below inherit this ascending order, as does the order of insertion.
  std::sort(entries.begin(), entries.end(), [](const FtsEntry& a, const FtsEntry& b) { return a.key < b.key; });

  std::vector<std::pair<ObjectKey, std::string>> texts;
  for (const FtsEntry& entry : entries) {
    if (entry.deleted || entry.record_type != 1) {
      // Only Unreadable matters here: a DictionaryUnavailable from this check is passed over and
      // does not end the build.
      if (records.check_record(entry.place) == ReadOutcome::Unreadable)
        build.unreadable_other_records.push_back(entry.place);
      continue;
    }
    MemoryTextRead read = records.read_memory(entry.place);
    switch (read.outcome) {
      case ReadOutcome::Read: break;
      case ReadOutcome::Unreadable: build.unreadable_memory_records.push_back(entry.place); continue;
      case ReadOutcome::DictionaryUnavailable: return make_err(DictionaryUnavailable{read.dict_id});
      case ReadOutcome::OtherFailure: continue;
    }
    if (!read.is_data || !read.has_text) continue;
    if (read.tagged_role_user) build.role_user_keys.push_back(entry.key);
    if (read.has_chunk_provenance) build.provenance_keys.push_back(entry.key);
    if (read.injection_flagged) build.injection_flagged_keys.push_back(entry.key);
    build.text_keys.push_back(entry.key);
    // Measured on the stored bytes, before utf8_lossy can change the length: 6000 bytes do not
    // count, 6001 do.
    if (read.text_bytes.size() > kLongTextBytes && read.has_chunk_provenance) ++build.long_connector_texts;
    texts.emplace_back(entry.key, utf8_lossy(read.text_bytes));
  }
  for (const auto& [key, text] : texts) build.index.insert(key, text);
  return build;
}

}  // namespace tq::fts
