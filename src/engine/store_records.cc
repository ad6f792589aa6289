/*
 * Feeds the full-text index from a store folder. The key index supplies the entries with their
 * segment and offset, and the two read methods find a record again by such a place. Read errors do
 * not travel on as errors but are sorted into outcomes.
 */
#include "engine/store_records.h"

#include "engine/filter_entry.h"
#include "engine/record_sections.h"
#include "store/segment_reader.h"

namespace tq::engine {

using EK = EngineError::Kind;

bool is_damage(const EngineError& error) {
  switch (error.kind()) {
    case EK::Truncated:
    case EK::Corrupt:
    case EK::CrcMismatch:
      return true;
    case EK::Io:
      return error.io_error() && error.io_error()->is_not_found();
    default:
      return false;
  }
}

namespace {

// Wider than is_damage: every Io error counts here, so a permission failure is unreadable but not
// damage, while a missing file is both.
bool is_unreadable(const EngineError& error) {
  return error.is(EK::Io) || error.is(EK::Truncated) || error.is(EK::Corrupt) || error.is(EK::CrcMismatch);
}

}  // namespace

std::vector<fts::FtsEntry> StoreTextRecords::index_entries() const {
  std::vector<fts::FtsEntry> out;
  out.reserve(index_.size());
  for (const auto& [key, e] : index_.entries())
    out.push_back(fts::FtsEntry{key, {e.segment_id, e.offset}, e.record_type, e.deleted});
  return out;
}

// No dictionary is involved in this read, so a record can pass here and still come back from
// read_memory as DictionaryUnavailable.
fts::ReadOutcome StoreTextRecords::check_record(const fts::RecordPlace& place) const {
  auto read = store::read_segment_bytes(dir_, place.segment_id, place.offset, fsys_);
  if (read.ok()) return fts::ReadOutcome::Read;
  return is_unreadable(read.error()) ? fts::ReadOutcome::Unreadable : fts::ReadOutcome::OtherFailure;
}

fts::MemoryTextRead StoreTextRecords::read_memory(const fts::RecordPlace& place) const {
  fts::MemoryTextRead out;
  auto read = store::read_record_at(dir_, place.segment_id, place.offset, dictionaries_, fsys_);
  if (!read.ok()) {
    const EngineError& e = read.error();
    // Kept apart from unreadable bytes and reported with the dictionary's id, because here the
    // dictionary is what is lacking.
    if (e.is(EK::DictionaryUnavailable)) {
      out.outcome = fts::ReadOutcome::DictionaryUnavailable;
      out.dict_id = e.dict_id();
    } else {
      out.outcome = is_unreadable(e) ? fts::ReadOutcome::Unreadable : fts::ReadOutcome::OtherFailure;
    }
    return out;
  }
  out.outcome = fts::ReadOutcome::Read;
  const store::DataBody* body = store::as_data(read->body);
  if (!body) return out;
  out.is_data = true;
  // A Text section of zero bytes still sets has_text, which tells an empty text from a record
  // without one.
  if (const store::Section* s = first_section(body->sections, SectionKind::Text)) {
    out.has_text = true;
    out.text_bytes.assign(s->bytes.begin(), s->bytes.end());
  }
  // The place's key only dates a filter entry, which this pass does not keep.
  const IndexedFields fields = indexed_fields_of(ObjectKey{}, *body);
  out.tagged_role_user = fields.role_user;
  out.has_chunk_provenance = fields.filter.has_provenance();
  out.injection_flagged = fields.injection_flagged;
  return out;
}

}  // namespace tq::engine
