// The write log: the only code that appends to a store's segment files.
// Every change is a write group (members, then one commit record that the
// Writer builds), appended back to back at the end of the active segment in
// one write (one per segment where the group rolls over to a new segment at
// the size limit), and flushed before the commit returns, unless the caller
// defers the flush: to cover a run of groups at once (sync_appended), or to
// wait for it on the durable mark after giving the store back, so that the
// groups of concurrent writers share one flush. A deferred group written
// alone (no flush in flight, none due, the last one carrying a single
// group) has its writeback started as soon as it is written. After a
// failed write or flush the Writer is poisoned and refuses everything,
// because its idea of the end offset can no longer be trusted; only a
// fresh open (recovery, then a new Writer) heals it.
// The Writer has no lock: its caller holds the store exclusively. Only its
// durable mark is shared with waiters outside that hold.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "store/durable_mark.h"
#include "store/file_system.h"
#include "store/record.h"

namespace tq::store {

// A segment never grows past its limit unless one record alone exceeds it.
inline constexpr uint64_t kDefaultSegmentSizeLimit = 67108864;
inline constexpr uint64_t kMinSegmentSizeLimit = 105;

struct GroupMember {
  uint8_t record_type = record_type::kMemory;
  ObjectKey key;
  RecordBody body;
};

// An ordered list of members; the Writer appends the commit record itself.
class GroupBuilder {
 public:
  // Data record types (1 to 5, 8) take a DataBody, evict (7) an EvictBody.
  // Adding a commit record (6) or a body that does not fit the type is a
  // programming error and aborts.
  GroupBuilder& add(uint8_t record_type, const ObjectKey& key, RecordBody body);

  const std::vector<GroupMember>& members() const { return members_; }
  std::vector<GroupMember> take_members() { return std::move(members_); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

 private:
  std::vector<GroupMember> members_;
};

// Where one member of a committed group landed.
struct MemberLocation {
  ObjectKey key;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint8_t record_type = 0;
  bool deleted = false;  // an evict, or a data record with the deleted flag

  bool operator==(const MemberLocation&) const = default;
};

// Whether a commit returns only once its group is on disk, or leaves the
// flush to a later sync_appended or a wait on the durable mark (or the next
// flushed commit, which covers every group before it).
enum class Durability : uint8_t { kFlushed, kDeferred };

struct CommitOutcome {
  uint64_t lsn = 0;
  std::vector<MemberLocation> locations;  // in member order
  // How long the commit waited for its group's flush (microseconds); 0 for
  // a deferred flush.
  uint64_t fsync_us = 0;
};

class Writer {
 public:
  // Starts a fresh segment after the newest one in the folder (segment 1 in
  // an empty folder); the next LSN is max(highest origin LSN on disk,
  // lsn_floor) + 1. A limit below 105 counts as 105.
  static EngineResult<Writer> create_new(const fs::path& dir, const std::array<uint8_t, 16>& embedding_model_id,
                                         uint16_t embedding_dim, uint64_t segment_size_limit, uint64_t lsn_floor,
                                         FileSystem& fsys);
  // The same, for a caller that has just read every segment and knows the
  // highest origin LSN on disk (read_open_searches): the segments are not
  // read again.
  static EngineResult<Writer> create_after(const fs::path& dir, const std::array<uint8_t, 16>& embedding_model_id,
                                           uint16_t embedding_dim, uint64_t segment_size_limit,
                                           uint64_t highest_lsn_on_disk, uint64_t lsn_floor, FileSystem& fsys);

  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;

  // The members' bodies are encoded where they lie and stay the caller's,
  // who indexes them after the commit without a copy of each.
  EngineResult<CommitOutcome> commit_group(std::vector<GroupMember>& members,
                                           Durability durability = Durability::kFlushed);
  EngineResult<CommitOutcome> commit(GroupBuilder group, Durability durability = Durability::kFlushed) {
    std::vector<GroupMember> members = group.take_members();
    return commit_group(members, durability);
  }
  // Flushes every segment file holding groups appended since the last flush
  // (nothing to do when there are none). A failure poisons the Writer: which
  // of those groups reached the disk is then unknown until recovery reads
  // the log.
  EngineStatus sync_appended();
  // Groups were appended whose flush is still due.
  bool has_unflushed() const { return mark_->has_unflushed(); }
  // Where a writer that deferred its flush waits for it without the
  // store's hold; it outlives the Writer while anyone holds it.
  const std::shared_ptr<DurableMark>& durable_mark() const { return mark_; }
  // The LSN of the newest group appended (0 before the first).
  uint64_t last_appended_lsn() const { return mark_->appended_lsn(); }
  // A group of one member, with its location.
  EngineResult<std::pair<uint64_t, MemberLocation>> append_one(uint8_t record_type, const ObjectKey& key,
                                                               RecordBody body);
  // A group of one member, returning only its LSN.
  EngineResult<uint64_t> append_group(uint8_t record_type, const ObjectKey& key, RecordBody body);

  // Seals the active segment (flushed) and starts a new one; nothing to do
  // when the active segment holds no record yet.
  EngineStatus force_roll();

  // Counters that compaction draws from: each call uses up the value it returns.
  uint64_t reserve_segment_id();
  uint64_t reserve_lsn();

  const fs::path& dir() const { return dir_; }
  uint64_t active_segment_id() const { return active_segment_id_; }
  uint64_t end_offset() const { return end_offset_; }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t next_segment_id() const { return next_segment_id_; }
  uint64_t bytes_appended() const { return bytes_appended_; }
  uint64_t segment_size_limit() const { return segment_size_limit_; }
  const std::array<uint8_t, 16>& embedding_model_id() const { return embedding_model_id_; }
  uint16_t embedding_dim() const { return embedding_dim_; }
  // Also after a flush that failed outside the store's hold.
  bool poisoned() const { return poison_.has_value() || mark_->failure().has_value(); }
  std::optional<std::string> poison() const { return poison_ ? poison_ : mark_->failure(); }

 private:
  Writer() = default;

  // Writes bytes encoded to start at the end offset.
  EngineStatus write_at_end(std::span<const uint8_t> bytes);
  EngineStatus roll_over();
  EngineResult<std::shared_ptr<WritableFile>> create_segment(uint64_t segment_id);
  EngineError poisoned_error() const;
  void set_poison(std::string text);
  // Takes on the poison of a flush that failed outside the store's hold.
  void absorb_flush_failure();

  FileSystem* fsys_ = nullptr;
  fs::path dir_;
  uint64_t active_segment_id_ = 0;
  std::shared_ptr<WritableFile> active_;
  uint64_t end_offset_ = 0;
  std::shared_ptr<DurableMark> mark_ = std::make_shared<DurableMark>();
  std::optional<std::string> poison_;
  uint64_t segment_size_limit_ = kDefaultSegmentSizeLimit;
  std::array<uint8_t, 16> embedding_model_id_{};
  uint16_t embedding_dim_ = 0;
  uint64_t next_lsn_ = 1;
  uint64_t next_segment_id_ = 1;
  uint64_t bytes_appended_ = 0;
};

}  // namespace tq::store
