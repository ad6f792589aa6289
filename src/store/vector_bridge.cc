#include "store/vector_bridge.h"

#include "store/dictionary_loader.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"
#include "vector/codebook_payload.h"
#include "vector/fp16_section.h"
#include "workers/worker_pool.h"

namespace tq::store {

namespace {

vector::IndexedKey indexed(const ObjectKey& key, const IndexEntry& e) {
  return vector::IndexedKey{key, vector::RecordLocation{e.segment_id, e.offset}, e.record_type, e.deleted};
}

}  // namespace

std::vector<vector::IndexedKey> IndexEmbeddingRecords::index_entries() const {
  std::vector<vector::IndexedKey> out;
  out.reserve(index_.size());
  for (const auto& [key, e] : index_.entries()) out.push_back(indexed(key, e));
  return out;
}

std::optional<vector::IndexedKey> IndexEmbeddingRecords::find(const ObjectKey& key) const {
  auto e = index_.get(key);
  if (!e) return std::nullopt;
  return indexed(key, *e);
}

vector::EmbeddingRead IndexEmbeddingRecords::read(const vector::RecordLocation& location) const {
  using Outcome = vector::EmbeddingRead::Outcome;
  vector::EmbeddingRead out;
  auto rec = read_record_at(dir_, location.segment_id, location.offset, dictionaries_, fsys_, path_);
  if (!rec.ok()) {
    const EngineError& e = rec.error();
    bool damaged = e.is(EngineError::Kind::Truncated) || e.is(EngineError::Kind::Corrupt) ||
                   e.is(EngineError::Kind::CrcMismatch) ||
                   (e.is(EngineError::Kind::Io) && e.io_error() && e.io_error()->is_not_found());
    out.outcome = damaged ? Outcome::Damaged : Outcome::Unreadable;
    return out;
  }
  out.outcome = Outcome::Read;
  const DataBody* data = as_data(rec->body);
  if (!data) return out;
  out.is_data = true;
  out.vector_eligible = data->header.vector_eligible;
  if (const Section* emb = data->find(SectionKind::Embedding)) {
    out.has_embedding = true;
    out.embedding = emb->bytes;
  }
  return out;
}

namespace {

// A search's re-rank reads hundreds of records for their vectors alone:
// through the mapping they are checked and viewed where they lie, and only
// the vector is copied out; the mapping of the segment last read is kept for
// the next read, as the records of a search lie in few segments. Whatever
// that way does not settle (no mapping, a segment grown since it was mapped,
// a damaged record, dictionary-compressed sections) is read whole, as
// read() reads it, and the next read asks for the mapping again.
class MappedVectors final : public vector::EmbeddingRecords::VectorReader {
 public:
  MappedVectors(const fs::path& dir, FileSystem& fsys, std::unique_ptr<VectorReader> whole)
      : dir_(dir), fsys_(fsys), whole_(std::move(whole)) {}

  bool read(const vector::RecordLocation& location, std::span<float> row) override {
    if (!segment_id_ || *segment_id_ != location.segment_id) {
      auto mapped = SegmentHandleCache::instance().mapping(dir_, location.segment_id, fsys_);
      mapped_ = mapped.ok() ? std::move(mapped).value() : nullptr;
      segment_id_ = location.segment_id;
    }
    if (mapped_ && view_one_mapped(*mapped_, location.offset, view_).ok() && view_.data.header.dict_id == 0) {
      if (!view_.is_data) return false;
      const SectionView* embedding = view_.data.find(SectionKind::Embedding);
      if (!embedding || embedding->bytes.size() != 2 * row.size()) return false;
      return vector::fp16_section_decode_into(embedding->bytes, row.data());
    }
    segment_id_.reset();
    mapped_.reset();
    return whole_->read(location, row);
  }

 private:
  const fs::path& dir_;
  FileSystem& fsys_;
  std::unique_ptr<VectorReader> whole_;
  std::optional<uint64_t> segment_id_;
  std::shared_ptr<const MappedBytes> mapped_;
  RecordView view_;
};

}  // namespace

std::unique_ptr<vector::EmbeddingRecords::VectorReader> IndexEmbeddingRecords::vector_reader() const {
  std::unique_ptr<VectorReader> whole = EmbeddingRecords::vector_reader();
  if (path_ != ReadPath::kMapped) return whole;
  return std::make_unique<MappedVectors>(dir_, fsys_, std::move(whole));
}

EngineError engine_error_from(const vector::VectorError& error) {
  using K = vector::VectorError::Kind;
  switch (error.kind) {
    case K::Truncated: return EngineError::truncated(error.message);
    case K::Corrupt: return EngineError::corrupt(error.message);
    case K::InsufficientTrainingData:
      return EngineError(EngineError::Kind::InsufficientTrainingData, error.message);
    case K::Config: return EngineError::config(error.message);
  }
  return EngineError::corrupt(error.message);
}

namespace {

EngineResult<std::optional<vector::Codebook>> codebook_from(const std::optional<SegmentRecord>& newest) {
  std::optional<vector::CodebookRecord> found;
  if (newest) {
    vector::CodebookRecord rec;
    const DataBody* data = as_data(newest->record.body);
    rec.body_is_data = data != nullptr;
    if (data)
      if (const Section* payload = data->find(SectionKind::CodebookPayload)) rec.payload = payload->bytes;
    found = std::move(rec);
  }
  auto codebook = vector::Codebook::from_record(found);
  if (!codebook.ok()) return make_err(engine_error_from(codebook.error()));
  return std::move(codebook).value();
}

}  // namespace

EngineResult<std::optional<vector::Codebook>> read_codebook_in_force(const fs::path& dir, FileSystem& fsys) {
  auto newest = find_newest_record_of_type(dir, record_type::kCodebook, fsys);
  if (!newest.ok()) return make_err(EngineError::from_io(newest.error()));
  return codebook_from(*newest);
}

EngineResult<CodebookAndDictionaries> read_codebook_and_dictionaries(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  // The codebook search ends at the newest segment holding a codebook record,
  // the dictionary search when its ids settle; the walk goes on while either
  // is still looking.
  std::optional<SegmentRecord> newest_codebook;
  DictionarySearch dictionaries;
  bool dictionaries_settled = false;
  for (auto id = ids->rbegin(); id != ids->rend() && !(newest_codebook && dictionaries_settled); ++id) {
    const bool codebook_settled = newest_codebook.has_value();
    std::optional<SegmentRecord> codebook_here;
    auto scanned = visit_segment_file_records_of_types(
        dir, *id, {record_type::kCodebook, record_type::kDictionary},
        [&](SegmentRecord&& sr) {
          if (sr.record.record_type == record_type::kCodebook) {
            if (!codebook_settled) codebook_here = std::move(sr);
          } else if (!dictionaries_settled) {
            dictionaries.take(sr);
          }
        },
        fsys);
    if (!scanned.ok()) {
      // The codebook is read first: its own answer comes before a failure
      // that only the dictionary search met.
      if (codebook_settled) TQ_TRY(codebook_from(newest_codebook));
      return make_err(EngineError::from_io(scanned.error()));
    }
    if (codebook_here) newest_codebook = std::move(codebook_here);
    if (!dictionaries_settled) dictionaries_settled = dictionaries.end_segment();
  }
  CodebookAndDictionaries out;
  TQ_ASSIGN_OR_RETURN(out.codebook, codebook_from(newest_codebook));
  TQ_ASSIGN_OR_RETURN(out.dictionaries, dictionaries.result());
  return out;
}

EngineResult<OpenSearches> read_open_searches(const fs::path& dir, FileSystem& fsys, workers::WorkerPool& pool) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  // Each segment's codebook and dictionary records, and its highest LSN:
  // every record's header is viewed where it was read, and only the records
  // the two searches take are decoded whole.
  struct SegmentFinds {
    std::vector<SegmentRecord> wanted;
    uint64_t highest_lsn = 0;
    IoStatus scanned;
  };
  std::vector<SegmentFinds> finds(ids->size());
  pool.run(ids->size(), [&](size_t i) {
    SegmentFinds& found = finds[i];
    const uint64_t id = (*ids)[i];
    RecordView view;
    found.scanned = visit_segment_file_frames(
        dir, id,
        [&](std::span<const uint8_t> framed, uint64_t offset) {
          if (!decode_record_view(framed, view).ok()) return false;
          found.highest_lsn = std::max(found.highest_lsn, view.origin_lsn);
          if (view.record_type != record_type::kCodebook && view.record_type != record_type::kDictionary) return true;
          auto record = decode_record(framed);
          if (!record.ok()) return false;
          found.wanted.push_back(
              SegmentRecord{std::move(record).value(), std::vector<uint8_t>(framed.begin(), framed.end()), id, offset});
          return true;
        },
        fsys);
  });
  // Newest first, as the two searches take the segments; a segment that
  // could not be read fails them, whichever it is.
  OpenSearches out;
  std::optional<SegmentRecord> newest_codebook;
  DictionarySearch dictionaries;
  bool dictionaries_settled = false;
  for (size_t i = finds.size(); i-- > 0;) {
    SegmentFinds& found = finds[i];
    if (!found.scanned.ok()) return make_err(EngineError::from_io(found.scanned.error()));
    out.highest_lsn = std::max(out.highest_lsn, found.highest_lsn);
    for (SegmentRecord& sr : found.wanted) {
      if (sr.record.record_type == record_type::kCodebook) {
        if (!newest_codebook || newest_codebook->segment_id == sr.segment_id) newest_codebook = std::move(sr);
      } else if (!dictionaries_settled) {
        dictionaries.take(sr);
      }
    }
    if (!dictionaries_settled) dictionaries_settled = dictionaries.end_segment();
  }
  TQ_ASSIGN_OR_RETURN(out.codebook, codebook_from(newest_codebook));
  TQ_ASSIGN_OR_RETURN(out.dictionaries, dictionaries.result());
  return out;
}

DataBody codebook_record_body(const vector::Codebook& codebook) {
  DataBody body;
  body.header = RecordHeader{};
  body.header.block_type = 255;
  body.sections.push_back(Section{kind_byte(SectionKind::CodebookPayload), vector::encode_codebook_payload(codebook)});
  return body;
}

}  // namespace tq::store
