#include "store/write_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/crc32c.h"
#include "base/text.h"
#include "store/coding.h"
#include "store/segment_file.h"
#include "store/segment_scan.h"

namespace tq::store {

namespace {

[[noreturn]] void programming_error(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// A record the reader would refuse must never reach the log: it would turn
// the next open into a refusal.
EngineStatus check_writable(const GroupMember& m) {
  const DataBody* data = as_data(m.body);
  if (!data) return {};
  const RecordHeader& h = data->header;
  auto refuse = [](const std::string& why) {
    return make_err(EngineError::corrupt("refusing to write a record the reader would not accept: " + why));
  };
  if (!(h.block_type <= 3 || h.block_type == 255)) return refuse("unknown block_type byte");
  if (h.visibility > 2) return refuse("unknown visibility byte");
  if (data->sections.size() > kMaxSectionsPerRecord) return refuse("more than 255 sections");
  uint64_t size = kRecordPrefixBytes + 5 + 8 + 1 + kRecordCrcBytes;
  for (const Section& s : data->sections) {
    if (s.kind > kMaxSectionKind) return refuse("unknown section kind byte");
    size += 1 + 10 + s.bytes.size();
  }
  if (size > UINT32_MAX) return refuse("record larger than 4 GiB");
  return {};
}

}  // namespace

GroupBuilder& GroupBuilder::add(uint8_t type, const ObjectKey& key, RecordBody body) {
  if (type == record_type::kCommit)
    programming_error("GroupBuilder assembles the commit record itself; callers add only data/evict members");
  if (!is_known_record_type(type)) programming_error("GroupBuilder::add: unknown record type");
  bool evict = type == record_type::kEvict;
  if (evict != std::holds_alternative<EvictBody>(body) || (!evict && !std::holds_alternative<DataBody>(body)))
    programming_error("GroupBuilder::add: the body does not match the record type");
  members_.push_back(GroupMember{type, key, std::move(body)});
  return *this;
}

EngineResult<Writer> Writer::create_new(const fs::path& dir, const std::array<uint8_t, 16>& embedding_model_id,
                                        uint16_t embedding_dim, uint64_t segment_size_limit, uint64_t lsn_floor,
                                        FileSystem& fsys) {
  if (auto st = fsys.create_dirs(dir); !st.ok()) return make_err(EngineError::from_io(st.error()));
  auto max_lsn = max_origin_lsn(dir, fsys);
  if (!max_lsn.ok()) return make_err(EngineError::from_io(max_lsn.error()));
  return create_after(dir, embedding_model_id, embedding_dim, segment_size_limit, *max_lsn, lsn_floor, fsys);
}

EngineResult<Writer> Writer::create_after(const fs::path& dir, const std::array<uint8_t, 16>& embedding_model_id,
                                          uint16_t embedding_dim, uint64_t segment_size_limit,
                                          uint64_t highest_lsn_on_disk, uint64_t lsn_floor, FileSystem& fsys) {
  if (auto st = fsys.create_dirs(dir); !st.ok()) return make_err(EngineError::from_io(st.error()));
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  uint64_t new_id = ids->empty() ? 1 : saturating_inc(ids->back());

  Writer w;
  w.fsys_ = &fsys;
  w.dir_ = dir;
  w.embedding_model_id_ = embedding_model_id;
  w.embedding_dim_ = embedding_dim;
  w.segment_size_limit_ = std::max(segment_size_limit, kMinSegmentSizeLimit);
  w.next_lsn_ = saturating_inc(std::max(highest_lsn_on_disk, lsn_floor));
  TQ_ASSIGN_OR_RETURN(w.active_, w.create_segment(new_id));
  w.active_segment_id_ = new_id;
  w.end_offset_ = kSegmentHeaderBytes;
  w.next_segment_id_ = saturating_inc(new_id);
  return w;
}

EngineResult<std::shared_ptr<WritableFile>> Writer::create_segment(uint64_t segment_id) {
  SegmentHeader header;
  header.embedding_model_id = embedding_model_id_;
  header.embedding_dim = embedding_dim_;
  header.segment_id = segment_id;
  header.created_unix_ms = unix_millis_now();
  header.kind = SegmentKind::kForeground;
  auto file = create_segment_file(dir_, header, *fsys_);
  if (!file.ok()) return make_err(EngineError::from_io(file.error()));
  return std::shared_ptr<WritableFile>(std::move(file).value());
}

EngineError Writer::poisoned_error() const {
  return EngineError::recovery_required(
      "writer for " + base::displayable_text(dir_.string()) +
      " is poisoned by a previous write failure and refuses further writes: " + poison().value_or("") +
      ". Reopen the store (a fresh `Store::open`/`Writer::create_new`) to recover; it re-derives everything from "
      "a real scan of the log instead of trusting this writer's possibly-stale in-memory offset.");
}

void Writer::set_poison(std::string text) {
  if (!poison_) poison_ = std::move(text);
}

void Writer::absorb_flush_failure() {
  if (poison_) return;
  if (auto failed = mark_->failure()) poison_ = std::move(failed);
}

EngineStatus Writer::roll_over() {
  fsync_dir(dir_, *fsys_);
  uint64_t id = reserve_segment_id();
  TQ_ASSIGN_OR_RETURN(auto file, create_segment(id));
  // The sealed segment may still hold groups whose flush is due: the next
  // flush takes it along.
  mark_->sealed(std::move(active_));
  active_ = std::move(file);
  active_segment_id_ = id;
  end_offset_ = kSegmentHeaderBytes;
  return {};
}

EngineStatus Writer::write_at_end(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint64_t offset = end_offset_;
  if (auto st = write_all_at(*active_, offset, bytes); !st.ok()) {
    set_poison("append at segment " + std::to_string(active_segment_id_) + " offset " + std::to_string(offset) +
               " failed: " + st.error().text());
    return make_err(EngineError::io(st.error()));
  }
  end_offset_ += bytes.size();
  bytes_appended_ += bytes.size();
  return {};
}

EngineResult<CommitOutcome> Writer::commit_group(std::vector<GroupMember>& members, Durability durability) {
  absorb_flush_failure();
  if (poison_) return make_err(poisoned_error());
  if (members.empty()) return make_err(EngineError::incomplete_group("cannot commit an empty group"));
  for (const GroupMember& m : members) TQ_TRY(check_writable(m));

  const uint64_t lsn = next_lsn_;
  const uint64_t appended_before = bytes_appended_;
  // Once any byte of this group is on disk its LSN is spent, whatever happens
  // next: reusing it would let the next group's members join this group's
  // orphans at replay, and the commit record would then match neither.
  auto fail = [&](EngineError e) -> EngineError {
    if (bytes_appended_ != appended_before || poison_) next_lsn_ = saturating_inc(lsn);
    return e;
  };

  CommitOutcome outcome;
  outcome.lsn = lsn;
  outcome.locations.reserve(members.size());
  std::vector<uint8_t> trailers;
  trailers.reserve(members.size() * 4);
  // The records gather in one buffer that goes out in one write, except
  // where a record would take the segment past its limit: what gathered so
  // far goes out first, and the rest starts the next segment.
  std::vector<uint8_t> pending;
  auto place = [&](const Record& rec) -> EngineResult<uint64_t> {
    const uint64_t at = end_offset_ + pending.size();
    if (at > kSegmentHeaderBytes && at + rec.encoded_size() > segment_size_limit_) {
      TQ_TRY(write_at_end(pending));
      pending.clear();
      TQ_TRY(roll_over());
    }
    const uint64_t offset = end_offset_ + pending.size();
    rec.encode_into(pending);
    return offset;
  };
  for (GroupMember& m : members) {
    Record rec;
    rec.record_type = m.record_type;
    rec.origin_lsn = lsn;
    rec.group_lsn = lsn;
    rec.key = m.key;
    rec.body = std::move(m.body);
    auto at = place(rec);
    m.body = std::move(rec.body);
    if (!at.ok()) return make_err(fail(std::move(at).error()));
    trailers.insert(trailers.end(), pending.end() - 4, pending.end());
    const DataBody* data = as_data(m.body);
    bool deleted = m.record_type == record_type::kEvict || (data && data->header.deleted);
    outcome.locations.push_back(MemberLocation{m.key, active_segment_id_, *at, m.record_type, deleted});
  }

  Record commit;
  commit.record_type = record_type::kCommit;
  commit.origin_lsn = lsn;
  commit.group_lsn = lsn;
  commit.body = CommitBody{static_cast<uint32_t>(members.size()), base::crc32c(trailers.data(), trailers.size())};
  if (auto at = place(commit); !at.ok()) return make_err(fail(std::move(at).error()));
  if (auto st = write_at_end(pending); !st.ok()) return make_err(fail(std::move(st).error()));
  // A writer alone that flushes after its caller has indexed the group
  // under the hold has the group start towards the disk now, so that the
  // flush has less left to wait for. Writers that share flushes go
  // without: on a virtual disk the call costs about 0.1 ms, and it would
  // cost it to the hold they all queue for.
  if (durability == Durability::kDeferred && mark_->alone())
    active_->start_writeback(end_offset_ - pending.size(), pending.size());

  mark_->appended(lsn, active_);
  if (durability == Durability::kFlushed) {
    const auto started = std::chrono::steady_clock::now();
    if (auto st = mark_->wait_durable(lsn); !st.ok()) {
      absorb_flush_failure();
      return make_err(fail(std::move(st).error()));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    outcome.fsync_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  next_lsn_ = saturating_inc(lsn);
  return outcome;
}

EngineStatus Writer::sync_appended() {
  absorb_flush_failure();
  if (poison_) return make_err(poisoned_error());
  if (auto st = mark_->wait_all_durable(); !st.ok()) {
    absorb_flush_failure();
    return st;
  }
  return {};
}

EngineResult<std::pair<uint64_t, MemberLocation>> Writer::append_one(uint8_t type, const ObjectKey& key,
                                                                     RecordBody body) {
  GroupBuilder group;
  group.add(type, key, std::move(body));
  TQ_ASSIGN_OR_RETURN(CommitOutcome outcome, commit(std::move(group)));
  return std::make_pair(outcome.lsn, outcome.locations.front());
}

EngineResult<uint64_t> Writer::append_group(uint8_t type, const ObjectKey& key, RecordBody body) {
  TQ_ASSIGN_OR_RETURN(auto one, append_one(type, key, std::move(body)));
  return one.first;
}

EngineStatus Writer::force_roll() {
  // The poison is checked first: a poisoned writer must not report success,
  // even when there is nothing to seal.
  absorb_flush_failure();
  if (poison_) return make_err(poisoned_error());
  // Groups whose flush was deferred may sit in segments rolled over before
  // this one: they are flushed with it.
  TQ_TRY(sync_appended());
  if (end_offset_ <= kSegmentHeaderBytes) return {};
  if (auto st = active_->sync(); !st.ok()) {
    set_poison("fsync of the segment being force-rolled for backup failed: " + st.error().text());
    return make_err(EngineError::io(st.error()));
  }
  fsync_dir(dir_, *fsys_);
  uint64_t id = reserve_segment_id();
  TQ_ASSIGN_OR_RETURN(auto file, create_segment(id));
  active_ = std::move(file);
  active_segment_id_ = id;
  end_offset_ = kSegmentHeaderBytes;
  return {};
}

uint64_t Writer::reserve_segment_id() {
  uint64_t id = next_segment_id_;
  next_segment_id_ = saturating_inc(next_segment_id_);
  return id;
}

uint64_t Writer::reserve_lsn() {
  uint64_t lsn = next_lsn_;
  next_lsn_ = saturating_inc(next_lsn_);
  return lsn;
}

}  // namespace tq::store
