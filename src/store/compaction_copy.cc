// Copying a compaction job's planned records into its output segments.
//
// An output's planned records are cut into pieces. Each piece is read and
// encoded into a buffer of its own, its moves noted relative to that
// buffer, on the job's pool when it has one; the pieces are then written in
// order at the output's end. So an output holds byte for byte what one
// thread writes, and the first failure or stop in order ends it at the
// same piece however many threads prepared the pieces.
#include <algorithm>
#include <optional>

#include "base/crc32c.h"
#include "store/compaction.h"
#include "store/compaction_intent.h"
#include "workers/pieces.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::store {

namespace {

constexpr size_t kRecordsPerPiece = 2048;
constexpr size_t kStopCheckEvery = 64;
// Pieces prepared ahead of the write, per thread: enough to keep the
// threads busy while one piece is written, few enough to bound the memory.
constexpr size_t kPiecesAheadPerThread = 2;

// The readers one thread reads the inputs through. The inputs are sealed,
// so their windows stay true for the whole copy.
std::unique_ptr<SegmentWindowReaders> open_input_readers(const fs::path& dir, FileSystem& fsys) {
  return std::make_unique<SegmentWindowReaders>(dir, fsys);
}

// What one thread prepares pieces with. A zstd context serves one thread,
// so a worker that compresses has a compressor of its own.
struct CopyWorker {
  std::unique_ptr<SegmentWindowReaders> reads;
  std::unique_ptr<SectionCompressor> compressor;
  // A record kept as it was read is looked at in place; only one that must
  // change is decoded into owned sections.
  RecordView view;
};

// One piece's records as the output will hold them.
struct CopyPiece {
  std::vector<uint8_t> bytes;      // restamped records, one after another
  std::vector<uint8_t> trailers;   // each record's four CRC bytes, in order
  std::vector<MovedRecord> moved;  // offsets from the start of `bytes`
  std::vector<MovedOrigin> origins;  // places in `moved`
  uint64_t stale = 0;
  bool stopped = false;
  std::optional<EngineError> error;

  void clear() {
    bytes.clear();
    trailers.clear();
    moved.clear();
    origins.clear();
    stale = 0;
    stopped = false;
    error.reset();
  }
};

struct CopyShelves {
  workers::Shelf<CopyWorker> workers;
  workers::Shelf<CopyPiece> pieces;
};

// Writes prepared pieces one after another at the output's end.
class OutputAppender {
 public:
  explicit OutputAppender(WritableFile& file) : file_(file) {}

  // Writes the piece and notes its moves at the places they now have.
  IoStatus append(const CopyPiece& piece, CompactionOutput& out) {
    if (!piece.bytes.empty()) TQ_TRY(write_all_at(file_, end_, piece.bytes));
    const auto moved_before = static_cast<uint32_t>(out.moved.size());
    for (MovedRecord m : piece.moved) {
      m.offset += end_;
      out.moved.push_back(m);
    }
    for (MovedOrigin o : piece.origins) {
      o.moved += moved_before;
      out.origins.push_back(o);
    }
    trailers_crc_ = base::crc32c_extend(trailers_crc_, piece.trailers.data(), piece.trailers.size());
    end_ += piece.bytes.size();
    pacer_.wrote(end_, piece.bytes.size());
    return {};
  }
  IoStatus append(std::span<const uint8_t> bytes) {
    TQ_TRY(write_all_at(file_, end_, bytes));
    end_ += bytes.size();
    return {};
  }
  // The CRC of every written record's trailer, in order.
  uint32_t trailers_crc() const { return trailers_crc_; }

 private:
  WritableFile& file_;
  uint64_t end_ = kSegmentHeaderBytes;
  WritebackPacer pacer_{file_};
  uint32_t trailers_crc_ = 0;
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

// Adds one planned record's new bytes to the piece, restamped with
// `group_lsn` when given, and notes the move.
void add_moved(CopyPiece& piece, uint32_t planned, std::span<const uint8_t> bytes,
               const std::optional<RecordOriginClass>& origin, std::optional<uint64_t> group_lsn = std::nullopt) {
  const size_t at = piece.bytes.size();
  piece.bytes.insert(piece.bytes.end(), bytes.begin(), bytes.end());
  const std::span<uint8_t> copy(piece.bytes.data() + at, bytes.size());
  if (group_lsn) restamp_group_lsn(copy, *group_lsn);
  piece.trailers.insert(piece.trailers.end(), copy.end() - 4, copy.end());
  if (origin) piece.origins.push_back(MovedOrigin{static_cast<uint32_t>(piece.moved.size()), *origin});
  piece.moved.push_back(MovedRecord{planned, static_cast<uint32_t>(bytes.size()), at});
}

// What every piece of one output is prepared against.
struct OutputCopy {
  const fs::path& dir;
  const CompactionJob& job;
  const CompactionOutput& out;
  const KeyIndex* index;  // none: every planned entry still holds
  RetentionWindows windows;
  bool compress = false;
};

EngineStatus prepare_compressor(const OutputCopy& c, CopyWorker& w) {
  if (w.compressor) return {};
  const uint16_t dict_id = c.job.cold_compressor->dict_id();
  const auto dictionary = c.job.dictionaries.bytes_of(dict_id);
  if (!dictionary) return make_err(EngineError::dictionary_unavailable(dict_id));
  TQ_ASSIGN_OR_RETURN(w.compressor, SectionCompressor::create(dict_id, *dictionary, kColdCompressionLevel));
  return {};
}

EngineStatus encode_piece(const OutputCopy& c, std::span<const PlannedRecord> records, CopyWorker& w,
                          CopyPiece& piece) {
  const CompactionJob& job = c.job;
  const RecordDocuments& documents = *job.documents;
  if (!w.reads) w.reads = open_input_readers(c.dir, *job.fsys);
  for (size_t k = 0; k < records.size(); ++k) {
    const PlannedRecord& p = records[k];
    if (job.stop && k % kStopCheckEvery == 0 && job.stop->load()) {
      piece.stopped = true;
      return {};
    }
    if (c.index) {
      auto current = c.index->get(p.key);
      if (!current || !(*current == p.entry)) {
        ++piece.stale;
        continue;
      }
    }
    const auto planned = static_cast<uint32_t>(&p - c.out.planned.data());
    if (!p.stub.none()) {
      const PlannedStubs& made = job.stubs[p.stub.piece];
      const PlannedStub& stub = made.stubs[p.stub.at];
      if (stub.entry == p.entry) {
        add_moved(piece, planned, made.bytes_of(stub), stub.origin, c.out.lsn);
        continue;
      }
    }
    TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, w.reads->read_in_place(p.entry.segment_id, p.entry.offset));
    RecordView& view = w.view;
    TQ_TRY(decode_record_view(framed, view));
    bool due = false;
    bool plain = true;  // no dictionary-compressed section
    if (view.is_data) {
      if (p.entry.record_type == record_type::kMemory && p.entry.deleted)
        due = forgotten_content_due(view.data, job.reference_time_ms, c.windows, documents);
      plain = view.data.header.dict_id == 0;
    }
    // A record that keeps its sections as stored is written as it was read
    // with only its group LSN and CRC new, when its bytes are the encoding
    // the copy would write anyway.
    if (plain && !due && !c.compress && encoded_size(view) == framed.size()) {
      std::optional<RecordOriginClass> origin;
      if (p.entry.deleted) origin = classify_record_origin(p.entry.record_type, view, documents);
      add_moved(piece, planned, framed, origin, c.out.lsn);
      continue;
    }
    // Any other record is decoded into owned sections and encoded again.
    Record rec;
    {
      TQ_ASSIGN_OR_RETURN(Record decoded, decode_record(framed));
      rec = std::move(decoded);
    }
    if (!plain) {
      TQ_ASSIGN_OR_RETURN(rec.body, decode_sections(std::move(rec.body), job.dictionaries));
    }
    if (DataBody* data = as_data(rec.body)) {
      if (due) {
        *data = stub_of(*data, documents);
      } else if (c.compress) {
        TQ_TRY(prepare_compressor(c, w));
        TQ_TRY(compress_for_cold(*w.compressor, *data));
      }
    }
    std::optional<RecordOriginClass> origin;
    if (p.entry.deleted) origin = classify_record_origin(p.entry.record_type, rec, documents);
    rec.group_lsn = c.out.lsn;
    add_moved(piece, planned, rec.encode(), origin);
  }
  return {};
}

EngineStatus copy_compaction_output(const fs::path& dir, const KeyIndex* index, CompactionJob& job,
                                    CopyShelves& shelves, CompactionOutput& out) {
  // An index that has not changed since planning holds every planned entry.
  if (index && index->change_stamp() == job.index_stamp) index = nullptr;
  const OutputCopy copy{dir, job, out, index, job.purge.windows(),
                        out.output_class == OutputClass::kCold && job.cold_compressor != nullptr};
  const std::span<const PlannedRecord> planned(out.planned);
  const size_t pieces = (planned.size() + kRecordsPerPiece - 1) / kRecordsPerPiece;
  std::vector<std::unique_ptr<CopyPiece>> prepared(pieces);
  // Pieces after the first that ends the copy are not read.
  workers::FirstEnd first_end(pieces);
  auto prepare = [&](size_t i) {
    if (first_end.passed(i)) return;
    std::unique_ptr<CopyPiece> piece = shelves.pieces.take();
    std::unique_ptr<CopyWorker> worker = shelves.workers.take();
    const size_t first = i * kRecordsPerPiece;
    const auto records = planned.subspan(first, std::min(kRecordsPerPiece, planned.size() - first));
    if (auto st = encode_piece(copy, records, *worker, *piece); !st.ok()) piece->error = std::move(st).error();
    shelves.workers.put(std::move(worker));
    if (piece->error || piece->stopped) first_end.note(i);
    prepared[i] = std::move(piece);
  };
  OutputAppender appender(*out.file);
  std::optional<EngineError> failed;
  out.moved.reserve(planned.size());
  auto apply = [&](size_t i) {
    std::unique_ptr<CopyPiece> piece = std::move(prepared[i]);
    if (!piece) return;  // after the piece that ended the copy
    if (failed || job.stopped) {
    } else if (piece->error) {
      failed = std::move(piece->error);
    } else if (piece->stopped) {
      job.stopped = true;
    } else {
      out.stale += piece->stale;
      if (auto st = appender.append(*piece, out); !st.ok()) failed = EngineError::io(st.error());
    }
    piece->clear();
    shelves.pieces.put(std::move(piece));
  };
  workers::run_pieces_in_order(job.pool, pieces, kPiecesAheadPerThread, prepare, apply);
  if (failed) return make_err(std::move(*failed));
  if (job.stopped) return {};

  FileSystem& fsys = *job.fsys;
  if (out.moved.empty()) {
    drop_output(dir, out, fsys);
    return {};
  }
  Record commit;
  commit.record_type = record_type::kCommit;
  commit.origin_lsn = out.lsn;
  commit.group_lsn = out.lsn;
  commit.body = CommitBody{static_cast<uint32_t>(out.moved.size()), appender.trailers_crc()};
  if (auto st = appender.append(commit.encode()); !st.ok()) return make_err(EngineError::io(st.error()));
  if (auto st = out.file->sync(); !st.ok()) return make_err(EngineError::io(st.error()));
  fsync_dir(dir, fsys);
  return {};
}

}  // namespace

EngineStatus copy_compaction_outputs(const fs::path& dir, const KeyIndex* index, CompactionJob& job) {
  CopyShelves shelves;
  for (CompactionOutput& out : job.outputs) {
    TQ_TRY(copy_compaction_output(dir, index, job, shelves, out));
    if (job.stopped) return {};
  }
  return {};
}

}  // namespace tq::store
