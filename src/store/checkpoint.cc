/*
 * Encodes the key index into numbered checkpoint files and reads them back. Both write_checkpoint
 * overloads extend the retired list, then hand publish_checkpoint a callback that streams the
 * head, the entries and a CRC trailer through a ChunkedWriter into a temporary file. Reading goes
 * the other way: read_newest_checkpoint walks the ids downwards until Checkpoint::parse accepts a
 * file. The next id comes from a folder listing and nothing here takes a lock, so writes to one
 * folder must not overlap. The byte layout lives in write_head, encode_entry and parse, which have
 * to change together.
 */
#include "store/checkpoint.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/file_names.h"
#include "store/index_walk.h"
#include "store/segment_deleter.h"
#include "store/segment_file.h"
#include "store/write_log.h"
#include "workers/worker_pool.h"

namespace tq::store {

namespace {

// Reads fields from the body, failing with the truncation text when a field
// would run past its end.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

  // pos_ never passes the end, so the subtraction can't wrap; comparing against the remainder also
  // avoids an overflow that pos_ + n could have.
  bool has(size_t n) const { return n <= body_.size() - pos_; }
  size_t remaining() const { return body_.size() - pos_; }

  EngineResult<uint64_t> u64() {
    if (!has(8)) return truncated();
    uint64_t v = get_u64(body_.data() + pos_);
    pos_ += 8;
    return v;
  }
  EngineResult<uint32_t> u32() {
    if (!has(4)) return truncated();
    uint32_t v = get_u32(body_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // Returns a pointer into the body without copying, so it is valid only as long as the bytes
  // given to the constructor.
  EngineResult<const uint8_t*> bytes(size_t n) {
    if (!has(n)) return truncated();
    const uint8_t* p = body_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  static Err<EngineError> truncated() { return make_err(EngineError::truncated("checkpoint body truncated")); }
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

EngineResult<std::vector<uint64_t>> read_id_list(BodyReader& r) {
  TQ_ASSIGN_OR_RETURN(uint32_t count, r.u32());
  std::vector<uint64_t> ids;
  // The count is read from the file, so the reservation is limited by what the body can hold: a
  // count of 4 billion with 80 bytes left reserves 10 ids, and the loop then fails with the
  // truncation error at the eleventh.
  ids.reserve(std::min<size_t>(count, r.remaining() / 8));
  for (uint32_t i = 0; i < count; ++i) {
    TQ_ASSIGN_OR_RETURN(uint64_t id, r.u64());
    ids.push_back(id);
  }
  return ids;
}

// The encoded checkpoint is written as it is made, a chunk at a time, with
// its CRC kept running: the whole index is never held a second time. The
// chunk's room is made once; fields are written through a cursor into it.
constexpr size_t kCheckpointChunkBytes = 1 << 20;

class ChunkedWriter {
 public:
  explicit ChunkedWriter(WritableFile& file) : file_(file), buf_(kCheckpointChunkBytes) {}

  // Room for `n` (at most a chunk) bytes at the cursor, the chunk before it
  // written out first when it has too little; the caller fills all `n`.
  IoResult<uint8_t*> room(size_t n) {
    if (buf_.size() - used_ < n) TQ_TRY(flush());
    // The pointer is into the reused buffer, so the caller must fill it before the next room,
    // append or flush call.
    uint8_t* at = buf_.data() + used_;
    used_ += n;
    return at;
  }
  // Bytes of a chunk or more go out as they are, after what is kept.
  IoStatus append(std::span<const uint8_t> bytes) {
    if (bytes.size() >= buf_.size()) {
      TQ_TRY(flush());
      return write_out(bytes);
    }
    TQ_ASSIGN_OR_RETURN(uint8_t* at, room(bytes.size()));
    std::memcpy(at, bytes.data(), bytes.size());
    return {};
  }
  IoStatus flush() {
    if (used_ == 0) return {};
    TQ_TRY(write_out(std::span<const uint8_t>(buf_.data(), used_)));
    used_ = 0;
    return {};
  }
  // The trailer: the CRC of everything written before it.
  IoStatus finish() {
    TQ_TRY(flush());
    uint8_t trailer[4];
    set_u32(trailer, crc_);
    // Written directly rather than through write_out, because the CRC must not cover its own
    // bytes; parse computes it over everything but the last four.
    return write_all_at(file_, offset_, trailer);
  }

 private:
  IoStatus write_out(std::span<const uint8_t> bytes) {
    // The CRC takes in the bytes before the write is known to succeed, while offset_ moves only
    // afterwards. After an error the two disagree, so a writer that has failed must be abandoned,
    // not retried.
    crc_ = base::crc32c_extend(crc_, bytes.data(), bytes.size());
    TQ_TRY(write_all_at(file_, offset_, bytes));
    offset_ += bytes.size();
    pacer_.wrote(offset_, bytes.size());
    return {};
  }

  WritableFile& file_;
  // Has to stay declared after file_, since members are initialized in declaration order and this
  // one is built from it.
  WritebackPacer pacer_{file_};
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  uint32_t crc_ = 0;
};

// Within an entry the key takes bytes 0 to 15, lsn starts at 16, segment_id at 24 and offset at
// 32, with the type at 40 and the deleted flag at 41. parse reads these same positions as
// literals. The assertion catches a changed total size, but not two fields swapped.
void encode_entry(uint8_t* p, const ObjectKey& key, const IndexEntry& e) {
  static_assert(kCheckpointEntryBytes == sizeof(ObjectKey::bytes) + 3 * 8 + 2);
  std::memcpy(p, key.bytes.data(), key.bytes.size());
  p += key.bytes.size();
  set_u64(p, e.lsn);
  set_u64(p + 8, e.segment_id);
  set_u64(p + 16, e.offset);
  p[24] = e.record_type;
  p[25] = e.deleted ? 1 : 0;
}

IoStatus write_head(ChunkedWriter& writer, uint64_t active_segment_id, uint64_t active_offset, uint64_t lsn,
                    std::span<const uint64_t> live, std::span<const uint64_t> retired, size_t entries) {
  // The head takes 42 bytes plus 8 for each listed segment, so two live and one retired segment
  // make 66. The entry count at its end must match the entries that follow exactly: parse reports
  // a truncation if there are fewer and trailing garbage if there are more.
  std::vector<uint8_t> head;
  head.insert(head.end(), kCheckpointMagic.begin(), kCheckpointMagic.end());
  put_u16(head, kCheckpointFormatVersion);
  put_u64(head, active_segment_id);
  put_u64(head, active_offset);
  put_u64(head, lsn);
  put_u32(head, static_cast<uint32_t>(live.size()));
  for (uint64_t id : live) put_u64(head, id);
  put_u32(head, static_cast<uint32_t>(retired.size()));
  for (uint64_t id : retired) put_u64(head, id);
  put_u32(head, static_cast<uint32_t>(entries));
  return writer.append(head);
}

// A captured list is read in order, without the misses of the map's nodes.
IoStatus write_entries(ChunkedWriter& writer, CheckpointEntries entries, workers::WorkerPool* /*pool*/) {
  for (const auto& [key, e] : entries) {
    TQ_ASSIGN_OR_RETURN(uint8_t* p, writer.room(kCheckpointEntryBytes));
    encode_entry(p, key, e);
  }
  return {};
}

// With a pool lent, the index's order is found in pieces on its threads
// (index_walk.h) and each piece encoded there too, its entries asked for a
// few ahead; the pieces are written strictly in order, so the bytes are
// those one thread writes.
constexpr size_t kCheckpointPiecesAheadPerThread = 2;
constexpr size_t kEntriesAhead = 16;

struct EncodedPiece {
  std::vector<uint8_t> bytes;  // kept between pieces: its pages are touched once
  // Kept apart from bytes.size() because the buffer only grows: after a piece of 1000 entries, one
  // of 100 leaves 42,000 bytes in place but uses 4,200.
  size_t used = 0;
};

IoStatus write_entries_on(ChunkedWriter& writer, const KeyIndex& index, workers::WorkerPool& pool) {
  // The pieces hold pointers to the index's own entries, so the index must not change until
  // run_in_order has returned.
  const std::vector<std::vector<IndexEntryRef>> pieces = index_in_pieces(index, pool);
  const size_t ahead = kCheckpointPiecesAheadPerThread * pool.parallelism();
  // With a parallelism of 4, ahead is 8, so of 20 pieces number 11 reuses slot 3 once piece 3 is
  // written. The minimum of one slot keeps the modulo below from dividing by zero when there are
  // no pieces.
  std::vector<EncodedPiece> slots(std::min(ahead, std::max<size_t>(pieces.size(), 1)));
  // A piece is prepared only once the piece `ahead` before it is written,
  // so its slot is free.
  auto prepare = [&](size_t i) {
    const std::vector<IndexEntryRef>& refs = pieces[i];
    EncodedPiece& piece = slots[i % slots.size()];
    piece.used = refs.size() * kCheckpointEntryBytes;
    if (piece.bytes.size() < piece.used) piece.bytes.resize(piece.used);
    uint8_t* p = piece.bytes.data();
    for (size_t k = 0; k < refs.size(); ++k, p += kCheckpointEntryBytes) {
      // The referenced entries are scattered in memory, so the one 16 places on is requested
      // early; the check keeps the last 16 steps from indexing past the list.
      if (k + kEntriesAhead < refs.size()) __builtin_prefetch(refs[k + kEntriesAhead]);
      encode_entry(p, refs[k]->first, refs[k]->second);
    }
  };
  IoStatus written;
  auto apply = [&](size_t i) {
    const EncodedPiece& piece = slots[i % slots.size()];
    // After the first failed append the remaining pieces are skipped, so nothing is written after
    // a gap and the first error is the one returned.
    if (written.ok()) written = writer.append(std::span<const uint8_t>(piece.bytes.data(), piece.used));
  };
  pool.run_in_order(pieces.size(), ahead, prepare, apply);
  return written;
}

IoStatus write_entries(ChunkedWriter& writer, const KeyIndex& index, workers::WorkerPool* pool) {
  if (pool) return write_entries_on(writer, index, *pool);
  // Entries marked deleted are written too. Skipping them would break the count that write_head
  // has already stored from entries.size().
  for (const auto& [key, e] : index.entries()) {
    TQ_ASSIGN_OR_RETURN(uint8_t* p, writer.room(kCheckpointEntryBytes));
    encode_entry(p, key, e);
  }
  return {};
}

// `entries` is the key index or a captured list of its pairs.
template <class Entries>
IoStatus write_checkpoint_bytes(WritableFile& file, uint64_t active_segment_id, uint64_t active_offset, uint64_t lsn,
                                std::span<const uint64_t> live, std::span<const uint64_t> retired,
                                const Entries& entries, workers::WorkerPool* pool) {
  ChunkedWriter writer(file);
  TQ_TRY(write_head(writer, active_segment_id, active_offset, lsn, live, retired, entries.size()));
  TQ_TRY(write_entries(writer, entries, pool));
  return writer.finish();
}

using BytesWriter = std::function<IoStatus(WritableFile&)>;

// The retired segments named, and those whose deletion has not finished
// yet: until a file is gone every checkpoint must say it is retired, or an
// open after a crash would find it accounted for by nobody.
std::vector<uint64_t> with_retiring(const fs::path& dir, std::span<const uint64_t> retired, const FileSystem& fsys) {
  std::vector<uint64_t> all(retired.begin(), retired.end());
  // An id already named by the caller is not added again: retired 3 and 5 with 5 and 7 pending
  // gives 3, 5, 7.
  for (uint64_t id : segments_pending_deletion(dir, fsys))
    if (std::find(retired.begin(), retired.end(), id) == retired.end()) all.push_back(id);
  return all;
}

EngineResult<WrittenCheckpoint> publish_checkpoint(const fs::path& dir, const BytesWriter& write_bytes,
                                                   FileSystem& fsys) {
  auto io = [](const IoError& e) { return make_err(EngineError::io(e)); };
  if (auto st = fsys.create_dirs(dir); !st.ok()) return io(st.error());
  TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, list_checkpoint_ids(dir, fsys));
  // The ids are ascending, so the last is the highest; an empty folder starts at 1.
  const uint64_t id = ids.empty() ? 1 : saturating_inc(ids.back());
  const fs::path final_path = checkpoint_file_path(dir, id);
  const fs::path temp_path = dir / unique_temp_name(numbered_file_name(id, ""), kCheckpointTempSuffix);

  auto write_temp = [&]() -> IoStatus {
    TQ_ASSIGN_OR_RETURN(auto file, fsys.open_writable(temp_path, OpenMode::kCreateNew));
    TQ_TRY(write_bytes(*file));
    // The contents must be flushed before the rename, or a crash could leave the final name on a
    // file whose data never reached the disk. The file object lives only inside this lambda, so it
    // is released before the rename or removal below.
    TQ_TRY(file->sync());
    return {};
  };
  if (auto st = write_temp(); !st.ok()) {
    (void)fsys.remove_file(temp_path);
    return io(st.error());
  }
  if (auto st = fsys.rename(temp_path, final_path); !st.ok()) {
    (void)fsys.remove_file(temp_path);
    return io(st.error());
  }
  // Syncs the folder so that the rename itself is recorded before older checkpoints are removed.
  fsync_dir(dir, fsys);

  TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> after, list_checkpoint_ids(dir, fsys));
  // For id 7 this removes 5 and below and keeps 6 and 7. The UINT64_MAX test stops old + 1 from
  // wrapping to 0, which would count as old. A failed removal is ignored, as the next publish
  // lists the file again.
  for (uint64_t old : after)
    if (old < UINT64_MAX && old + 1 < id) (void)fsys.remove_file(checkpoint_file_path(dir, old));
  return WrittenCheckpoint{final_path, id};
}

}  // namespace

EngineResult<Checkpoint> Checkpoint::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return make_err(EngineError::truncated("checkpoint shorter than its trailer"));
  // The CRC is compared before any field is read, so damaged bytes are reported as a mismatch
  // instead of being decoded into odd counts or versions.
  const size_t body_len = bytes.size() - 4;
  uint32_t stored = get_u32(bytes.data() + body_len);
  uint32_t computed = base::crc32c(bytes.data(), body_len);
  if (stored != computed) return make_err(EngineError::crc_mismatch(stored, computed));
  BodyReader r(bytes.first(body_len));

  // The magic and the version are read together; a body too short for both
  // is a truncation, not a wrong magic.
  TQ_ASSIGN_OR_RETURN(const uint8_t* head, r.bytes(6));
  if (!std::equal(kCheckpointMagic.begin(), kCheckpointMagic.end(), head))
    return make_err(EngineError::corrupt("bad checkpoint magic"));
  Checkpoint cp;
  cp.format_version = get_u16(head + 4);
  // A higher version gets an error of its own, apart from corruption, because the file is intact;
  // version 0 is treated as corrupt.
  if (cp.format_version > kCheckpointFormatVersion)
    return make_err(EngineError::requires_newer_engine(
        "a checkpoint uses format version " + std::to_string(cp.format_version) +
        ", but this build of TavelQuorn only reads up to version " + std::to_string(kCheckpointFormatVersion) +
        ": a newer version of TavelQuorn wrote it (written by a newer TavelQuorn). It is not damaged and nothing "
        "has been changed. Update TavelQuorn to open this store; do not restore from a backup."));
  if (cp.format_version == 0)
    return make_err(EngineError::corrupt("checkpoint format_version is not one this build understands"));
  TQ_ASSIGN_OR_RETURN(cp.active_segment_id, r.u64());
  TQ_ASSIGN_OR_RETURN(cp.active_offset, r.u64());
  TQ_ASSIGN_OR_RETURN(cp.lsn, r.u64());
  TQ_ASSIGN_OR_RETURN(cp.live_segments, read_id_list(r));
  TQ_ASSIGN_OR_RETURN(cp.retired_segments, read_id_list(r));
  TQ_ASSIGN_OR_RETURN(uint32_t count, r.u32());
  // Limited by the remaining bytes for the same reason as in read_id_list; a count that is too
  // large then fails in r.bytes.
  cp.entries.reserve(std::min<size_t>(count, r.remaining() / kCheckpointEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    TQ_ASSIGN_OR_RETURN(const uint8_t* p, r.bytes(kCheckpointEntryBytes));
    IndexEntry e;
    e.lsn = get_u64(p + 16);
    e.segment_id = get_u64(p + 24);
    e.offset = get_u64(p + 32);
    e.record_type = p[40];
    e.deleted = p[41] != 0;
    if (!is_known_record_type(e.record_type)) return make_err(EngineError::corrupt("unknown record_type byte"));
    cp.entries.emplace_back(ObjectKey::from_bytes(p), e);
  }
  if (r.remaining() != 0) return make_err(EngineError::corrupt("checkpoint has trailing garbage before its CRC"));
  return cp;
}

fs::path checkpoint_file_path(const fs::path& dir, uint64_t id) {
  return dir / numbered_file_name(id, kCheckpointSuffix);
}

EngineResult<std::vector<uint64_t>> list_checkpoint_ids(const fs::path& dir, FileSystem& fsys) {
  // Callers depend on ascending order: they take the last id as the newest or walk the list
  // backwards.
  auto ids = list_numbered_files(dir, kCheckpointSuffix, fsys);
  if (!ids.ok()) return make_err(EngineError::io(ids.error()));
  return std::move(ids).value();
}

EngineResult<std::optional<CheckpointFile>> read_newest_checkpoint(const fs::path& dir, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, list_checkpoint_ids(dir, fsys));
  // A file that can't be opened, read or parsed only moves the loop to the next lower id, so with
  // 4, 5 and 6 present and 6 damaged the result is 5. That includes a newer format, whose error is
  // dropped here; newest_checkpoint_version still shows that file's version. Only a failed listing
  // is returned as an error.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto file = fsys.open_readable(checkpoint_file_path(dir, *it));
    if (!file.ok()) continue;
    auto len = (*file)->length();
    if (!len.ok()) continue;
    std::vector<uint8_t> bytes(static_cast<size_t>(*len));
    if (!read_exact_at(**file, 0, bytes.data(), bytes.size()).ok()) continue;
    auto cp = Checkpoint::parse(bytes);
    if (!cp.ok()) continue;
    return std::optional<CheckpointFile>(CheckpointFile{*it, std::move(cp).value()});
  }
  return std::optional<CheckpointFile>();
}

EngineResult<WrittenCheckpoint> write_checkpoint(const fs::path& dir, uint64_t active_segment_id,
                                                 uint64_t active_offset, uint64_t lsn,
                                                 std::span<const uint64_t> live, std::span<const uint64_t> retired,
                                                 const KeyIndex& index, FileSystem& fsys, workers::WorkerPool* pool) {
  const std::vector<uint64_t> all_retired = with_retiring(dir, retired, fsys);
  // The callback refers to all_retired and the arguments by reference, which works because
  // publish_checkpoint runs it before returning.
  return publish_checkpoint(dir, [&](WritableFile& file) {
    return write_checkpoint_bytes(file, active_segment_id, active_offset, lsn, live, all_retired, index, pool);
  }, fsys);
}

EngineResult<WrittenCheckpoint> write_checkpoint(const fs::path& dir, uint64_t active_segment_id,
                                                 uint64_t active_offset, uint64_t lsn,
                                                 std::span<const uint64_t> live, std::span<const uint64_t> retired,
                                                 CheckpointEntries entries, FileSystem& fsys) {
  const std::vector<uint64_t> all_retired = with_retiring(dir, retired, fsys);
  return publish_checkpoint(dir, [&](WritableFile& file) {
    // No pool is passed, as the captured list is encoded in order on the calling thread; the span
    // must stay valid until this returns.
    return write_checkpoint_bytes(file, active_segment_id, active_offset, lsn, live, all_retired, entries, nullptr);
  }, fsys);
}

EngineResult<WrittenCheckpoint> write_store_checkpoint(const fs::path& dir, const Writer& writer,
                                                       const KeyIndex& index, FileSystem& fsys) {
  auto live = list_segment_files(dir, fsys);
  if (!live.ok()) return make_err(EngineError::io(live.error()));
  // The checkpoint covers the last LSN handed out, one below the next: a next LSN of 42 gives 41.
  // The zero case avoids wrapping to the maximum.
  uint64_t lsn = writer.next_lsn() == 0 ? 0 : writer.next_lsn() - 1;
  // The retired list passed is empty, but write_checkpoint still adds segments whose deletion is
  // pending.
  return write_checkpoint(dir, writer.active_segment_id(), writer.end_offset(), lsn, *live, {}, index, fsys);
}

std::optional<CheckpointVersion> newest_checkpoint_version(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_checkpoint_ids(dir, fsys);
  if (!ids.ok() || ids->empty()) return std::nullopt;
  // Looks only at the highest id, with no fallback to an older file and no CRC check, so it can
  // report on a file that parse would reject.
  auto file = fsys.open_readable(checkpoint_file_path(dir, ids->back()));
  if (!file.ok()) return std::nullopt;
  uint8_t head[6];
  auto got = (*file)->read_at(0, head, sizeof head);
  if (!got.ok()) return std::nullopt;
  CheckpointVersion v;
  // A short read leaves part of head unset, so each field is examined only if its bytes arrived: a
  // 5-byte file can have the magic but keeps version 0.
  v.has_magic = *got >= 4 && std::equal(kCheckpointMagic.begin(), kCheckpointMagic.end(), head);
  if (*got >= 6) v.format_version = get_u16(head + 4);
  return v;
}

}  // namespace tq::store
