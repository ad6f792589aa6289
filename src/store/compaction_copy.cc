// Copying a compaction job's planned records into its output segments.
#include <algorithm>
#include <optional>

#include "base/crc32c.h"
#include "store/compaction.h"
#include "store/compaction_intent.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::store {

namespace {

constexpr size_t kWriteChunkBytes = 1 << 20;
constexpr size_t kStopCheckEvery = 64;

// Appends records to an output file in large writes.
class OutputAppender {
 public:
  explicit OutputAppender(WritableFile& file) : file_(file) {}

  // The offset the bytes will have in the file. With `group_lsn`, the copy
  // taken into the buffer is restamped with it, so the caller's bytes need
  // no copy of their own; `trailer`, when given, receives the four CRC
  // bytes as they are written.
  IoResult<uint64_t> append(std::span<const uint8_t> bytes, std::optional<uint64_t> group_lsn = std::nullopt,
                            uint8_t* trailer = nullptr) {
    const uint64_t at = end_;
    const size_t from = pending_.size();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const std::span<uint8_t> copy(pending_.data() + from, bytes.size());
    if (group_lsn) restamp_group_lsn(copy, *group_lsn);
    if (trailer) std::copy(copy.end() - 4, copy.end(), trailer);
    end_ += bytes.size();
    if (pending_.size() >= kWriteChunkBytes) TQ_TRY(flush());
    return at;
  }

  IoStatus flush() {
    if (pending_.empty()) return {};
    TQ_TRY(write_all_at(file_, end_ - pending_.size(), pending_));
    pending_.clear();
    return {};
  }

 private:
  WritableFile& file_;
  uint64_t end_ = kSegmentHeaderBytes;
  std::vector<uint8_t> pending_;
};

EngineStatus compress_for_cold(SectionCompressor& compressor, DataBody& data) {
  bool wrapped = false;
  for (Section& s : data.sections) {
    const uint8_t kind = s.kind;
    TQ_ASSIGN_OR_RETURN(s, compress_section(compressor, s));
    wrapped = wrapped || (s.kind == kind_byte(SectionKind::DictCompressed) && kind != kind_byte(SectionKind::DictCompressed));
  }
  if (wrapped) data.header.dict_id = compressor.dict_id();
  return {};
}

void drop_output(const fs::path& dir, CompactionOutput& out, FileSystem& fsys) {
  out.file.reset();
  delete_segment_file(dir, out.segment_id, fsys);
  remove_compaction_intent(dir, out.segment_id, fsys);
  out.dropped = true;
}

// Writes one planned record's new bytes to the output, restamped with
// `group_lsn` when given, and notes the move.
EngineStatus append_moved(OutputAppender& appender, CompactionOutput& out, const PlannedRecord& p,
                          std::span<const uint8_t> bytes, const std::optional<RecordOriginClass>& origin,
                          std::vector<uint8_t>& trailers, std::optional<uint64_t> group_lsn = std::nullopt) {
  uint8_t trailer[4];
  auto offset = appender.append(bytes, group_lsn, trailer);
  if (!offset.ok()) return make_err(EngineError::io(offset.error()));
  trailers.insert(trailers.end(), trailer, trailer + 4);
  const auto planned = static_cast<uint32_t>(&p - out.planned.data());
  out.moved.push_back(MovedRecord{planned, static_cast<uint32_t>(bytes.size()), *offset, origin});
  return {};
}

EngineStatus copy_compaction_output(const fs::path& dir, const KeyIndex* index, CompactionJob& job,
                                    SegmentWindowReaders& reads, CompactionOutput& out) {
  FileSystem& fsys = *job.fsys;
  const RecordDocuments& documents = *job.documents;
  const RetentionWindows windows = job.purge.windows();
  OutputAppender appender(*out.file);
  std::vector<uint8_t> trailers;
  size_t seen = 0;
  // A record kept as it was read is looked at in place; only one that must
  // change is decoded into owned sections.
  RecordView view;
  // An index that has not changed since planning holds every planned entry.
  if (index && index->change_stamp() == job.index_stamp) index = nullptr;
  out.moved.reserve(out.planned.size());
  for (const PlannedRecord& p : out.planned) {
    if (job.stop && ++seen % kStopCheckEvery == 0 && job.stop->load()) {
      job.stopped = true;
      return {};
    }
    if (index) {
      auto current = index->get(p.key);
      if (!current || !(*current == p.entry)) {
        ++out.stale;
        continue;
      }
    }
    if (p.stub != kNoPlannedStub && job.stubs[p.stub].entry == p.entry) {
      const PlannedStub& stub = job.stubs[p.stub];
      const std::span<const uint8_t> bytes(job.stub_bytes.data() + stub.at, stub.length);
      TQ_TRY(append_moved(appender, out, p, bytes, stub.origin, trailers, out.lsn));
      continue;
    }
    TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, reads.read_in_place(p.entry.segment_id, p.entry.offset));
    TQ_TRY(decode_record_view(framed, view));
    bool due = false;
    bool plain = true;  // no dictionary-compressed section
    if (view.is_data) {
      if (p.entry.record_type == record_type::kMemory && p.entry.deleted)
        due = forgotten_content_due(view.data, job.reference_time_ms, windows, documents);
      plain = view.data.header.dict_id == 0;
    }
    const bool compress = out.output_class == OutputClass::kCold && job.cold_compressor != nullptr;
    // A record that keeps its sections as stored is written as it was read
    // with only its group LSN and CRC new, when its bytes are the encoding
    // the copy would write anyway.
    if (plain && !due && !compress && encoded_size(view) == framed.size()) {
      std::optional<RecordOriginClass> origin;
      if (p.entry.deleted) origin = classify_record_origin(p.entry.record_type, view, documents);
      TQ_TRY(append_moved(appender, out, p, framed, origin, trailers, out.lsn));
      continue;
    }
    // Any other record is decoded into owned sections and encoded again.
    Record rec;
    {
      TQ_ASSIGN_OR_RETURN(Record decoded, decode_record(framed));
      rec = std::move(decoded);
    }
    if (!plain) {
      TQ_ASSIGN_OR_RETURN(rec.body, decode_sections(rec.body, job.dictionaries));
    }
    if (DataBody* data = as_data(rec.body)) {
      if (due) {
        *data = stub_of(*data, documents);
      } else if (compress) {
        TQ_TRY(compress_for_cold(*job.cold_compressor, *data));
      }
    }
    std::optional<RecordOriginClass> origin;
    if (p.entry.deleted) origin = classify_record_origin(p.entry.record_type, rec, documents);
    rec.group_lsn = out.lsn;
    TQ_TRY(append_moved(appender, out, p, rec.encode(), origin, trailers));
  }
  if (out.moved.empty()) {
    drop_output(dir, out, fsys);
    return {};
  }
  Record commit;
  commit.record_type = record_type::kCommit;
  commit.origin_lsn = out.lsn;
  commit.group_lsn = out.lsn;
  commit.body = CommitBody{static_cast<uint32_t>(out.moved.size()), base::crc32c(trailers.data(), trailers.size())};
  if (auto at = appender.append(commit.encode()); !at.ok()) return make_err(EngineError::io(at.error()));
  if (auto st = appender.flush(); !st.ok()) return make_err(EngineError::io(st.error()));
  if (auto st = out.file->sync(); !st.ok()) return make_err(EngineError::io(st.error()));
  fsync_dir(dir, *job.fsys);
  return {};
}

}  // namespace

EngineStatus copy_compaction_outputs(const fs::path& dir, const KeyIndex* index, CompactionJob& job) {
  // The inputs are sealed, so their windows stay true for the whole copy.
  SegmentWindowReaders reads(dir, *job.fsys);
  for (CompactionOutput& out : job.outputs) {
    TQ_TRY(copy_compaction_output(dir, index, job, reads, out));
    if (job.stopped) return {};
  }
  return {};
}

}  // namespace tq::store
