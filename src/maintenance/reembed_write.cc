/*
 * Writes a list of source entries into a new store, giving eligible live ones an embedding from
 * the new model, and then checks the result against the same list. migrate_entries commits one
 * write group at a time and stops at the first failure, leaving the earlier groups on disk.
 * verify_migrated_store opens the finished folder, compares the live count and then looks up each
 * live entry. Both ask reembeds which entries got a new embedding, so what is written and what is
 * compared cannot drift apart.
 */
#include "maintenance/reembed_write.h"

#include <fmt/core.h>

#include "engine/open_store.h"
#include "store/write_log.h"
#include "vector/fp16_section.h"

namespace tq::maintenance {

namespace fs = std::filesystem;
using store::SectionKind;
using store::kind_byte;

namespace {

// Embedding sections give way to one new one, appended last.
std::vector<store::Section> with_new_embedding(const std::vector<store::Section>& sections,
                                               const std::vector<float>& embedding) {
  // Sections X, old embedding, Y become X, Y, new embedding. The extra slot in the reservation is
  // for an entry that had no embedding before.
  std::vector<store::Section> out;
  out.reserve(sections.size() + 1);
  for (const store::Section& section : sections)
    if (section.kind != kind_byte(SectionKind::Embedding)) out.push_back(section);
  out.push_back(store::Section{kind_byte(SectionKind::Embedding), vector::fp16_section_from_f32(embedding)});
  return out;
}

// A live entry that is not eligible is carried with its sections untouched, and tombstones and
// evictions are never embedded.
bool reembeds(const MigrationEntry& entry) {
  return entry.kind == EntryKind::kLive && entry.header.vector_eligible;
}

// The header is taken over as it is, so a rewritten record can differ from its source only in the
// sections.
store::DataBody body_of(const MigrationEntry& entry, std::vector<store::Section> sections) {
  store::DataBody body;
  body.header = entry.header;
  body.sections = std::move(sections);
  return body;
}

// Compares the other sections in order and ignores where embeddings sit, since the writer moves
// them to the end. For X, E, Y against X, Y, E the indexes go 0 and 0, then 2 and 1, then 3 and 3,
// both at the end, so they match.
bool same_sections_but_embedding(const std::vector<store::Section>& a, const std::vector<store::Section>& b) {
  auto next = [](const std::vector<store::Section>& v, size_t i) {
    while (i < v.size() && v[i].kind == kind_byte(SectionKind::Embedding)) ++i;
    return i;
  };
  size_t i = next(a, 0), j = next(b, 0);
  for (; i < a.size() && j < b.size(); i = next(a, i + 1), j = next(b, j + 1))
    if (!(a[i] == b[j])) return false;
  // Both lists must be used up; otherwise one that merely begins like the other would pass.
  return i == a.size() && j == b.size();
}

// What one write group carries, for the message of a failed write.
struct GroupKinds {
  bool reembedded = false;
  bool carried = false;
  bool evicted = false;
  // A mixed group is named after the first kind in this order. Tombstones have no flag: they are
  // what remains when none is set.
  std::string failure_prefix() const {
    if (reembedded) return "failed to write a re-embedded object: ";
    if (carried) return "failed to write a carried-forward object: ";
    if (evicted) return "failed to write a carried-forward eviction marker: ";
    return "failed to write a carried-forward tombstone: ";
  }
};

std::string left_for_inspection(const fs::path& migration_dir) {
  return "; the migrated directory has been left at " + migration_dir.string() + " for inspection, nothing was swapped";
}

}  // namespace

// The unit is chosen before rounding to six significant digits: 1500000 ns gives 1.5ms, while
// 999999999 ns is still below a second and prints as 1000ms.
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  if (ns >= 1e9) return fmt::format("{:.6g}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.6g}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.6g}µs", ns / 1e3);
  return fmt::format("{}ns", elapsed.count());
}

Result<MigrationCounts, Error> migrate_entries(const fs::path& migration_dir, const std::vector<MigrationEntry>& entries,
                                               const engine::EmbedderHandle& embedder, const WriteProgress& progress,
                                               store::FileSystem& fsys) {
  const auto started = std::chrono::steady_clock::now();
  // The new store takes its model id and vector width from the embedder that makes the vectors, so
  // the two agree.
  auto writer = store::Writer::create_new(migration_dir, embedder.model_id(), embedder.width(),
                                          engine::kStoreSegmentSizeLimit, 0, fsys);
  if (!writer.ok())
    return make_err(Error{"failed to create " + migration_dir.string() + ": " + writer.error().to_string()});

  MigrationCounts counts;
  uint64_t written = 0;
  uint64_t groups_written = 0;
  // Each pair is a half-open index range into entries, committed as one group.
  for (const auto& [begin, end] : write_groups(entries)) {
    store::GroupBuilder group;
    GroupKinds kinds;
    for (size_t i = begin; i < end; ++i) {
      const MigrationEntry& entry = entries[i];
      switch (entry.kind) {
        case EntryKind::kEvicted:
          // Only the key is carried for an eviction; the body is empty.
          group.add(store::record_type::kEvict, entry.key, store::EvictBody{});
          ++counts.evicted;
          kinds.evicted = true;
          break;
        case EntryKind::kTombstone:
          group.add(entry.record_type, entry.key, body_of(entry, entry.sections));
          ++counts.tombstones;
          break;
        case EntryKind::kLive:
          if (reembeds(entry)) {
            auto embedding = embedder.embed_document(entry.text);
            // Returns before the commit, so nothing of this group is written, not even entries
            // already added to it. The counts raised so far are dropped with it, as they are
            // returned only on success.
            if (!embedding.ok())
              return make_err(Error{"failed to re-embed a live object: " + embedding.error().to_string()});
            group.add(entry.record_type, entry.key, body_of(entry, with_new_embedding(entry.sections, *embedding)));
            ++counts.reembedded;
            kinds.reembedded = true;
          } else {
            group.add(entry.record_type, entry.key, body_of(entry, entry.sections));
            ++counts.carried_forward;
            kinds.carried = true;
          }
          break;
      }
    }
    auto committed = writer->commit(std::move(group));
    if (!committed.ok()) return make_err(Error{kinds.failure_prefix() + committed.error().to_string()});
    if (progress.group_written) progress.group_written(++groups_written);
    const uint64_t before = written;
    written += end - begin;
    const bool last = written == entries.size();
    // Groups can step over a multiple of the interval, so the quotients are compared. If the
    // interval were 100, going from 95 to 105 changes 0 to 1 and reports, and 105 to 110 stays
    // quiet unless it is the last group.
    if (progress.entries_written && (written / kProgressEvery > before / kProgressEvery || last))
      progress.entries_written(written, entries.size(), std::chrono::steady_clock::now() - started);
  }
  return counts;
}

Status<Error> verify_migrated_store(const fs::path& migration_dir, engine::SharedEmbedder embedder,
                                    const std::vector<MigrationEntry>& entries, uint64_t live) {
  // `store` below is a reference into what `opened` holds, so `opened` must outlive the checks.
  auto opened = engine::open_store(migration_dir, std::move(embedder), engine::default_environment());
  if (!opened.ok())
    return make_err(Error{"failed to open migrated store for verification: " + opened.error().to_string()});
  const engine::Store& store = **opened;
  const uint64_t migrated_live = store.properties().live_entries;
  // The loop below only looks up keys the source had, so a surplus live entry in the new store
  // would show in this count alone.
  if (migrated_live != live)
    return make_err(Error{"verification failed: migrated store has live_count=" + std::to_string(migrated_live) +
                          ", expected " + std::to_string(live) + " " + left_for_inspection(migration_dir)});

  const std::string missing =
      "verification failed: a live key from the source store is missing from the migrated one" +
      left_for_inspection(migration_dir);
  for (const MigrationEntry& entry : entries) {
    if (entry.kind != EntryKind::kLive) continue;
    if (entry.record_type == store::record_type::kMemory) {
      auto object = store.load_object(entry.key);
      if (!object.ok()) return make_err(Error{"verification expand failed: " + object.error().to_string()});
      // An absent object and one marked deleted both mean that the live key was lost; a failed
      // read was reported just above as its own error.
      if (!object->has_value() || (*object)->deleted) return make_err(Error{missing});
      if ((*object)->text != entry.text)
        return make_err(Error{"verification failed: a migrated key's text doesn't match the original" +
                              left_for_inspection(migration_dir)});
      continue;
    }
    // Partition records and source state records are no memory objects:
    // they must come back as the same record with the same sections.
    const std::optional<store::IndexEntry> at = store.find_entry(entry.key);
    if (!at || at->deleted) return make_err(Error{missing});
    auto record = store.read_record(*at);
    if (!record.ok()) return make_err(Error{"verification expand failed: " + record.error().to_string()});
    const store::DataBody* body = store::as_data(record->body);
    // body is null when the record holds no data body, and it is tested first so that it is not
    // dereferenced. A new model's vector cannot equal the old one, so re-embedded records are
    // compared without it; the others must match section for section.
    const bool same = body && at->record_type == entry.record_type &&
                      (reembeds(entry) ? same_sections_but_embedding(body->sections, entry.sections)
                                       : body->sections == entry.sections);
    if (!same)
      return make_err(Error{"verification failed: a migrated record doesn't match the original's type and sections" +
                            left_for_inspection(migration_dir)});
  }
  return {};
}

}  // namespace tq::maintenance
