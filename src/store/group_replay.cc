/*
 * Turns a stream of segment records into whole write groups. feed gathers members until a commit
 * record arrives, checks it against them, then hands the group to the index or counts it as
 * incomplete. Records must come in scan order, and finish must follow the last one so that a group
 * cut off at the end is counted.
 */
#include "store/group_replay.h"

#include <algorithm>

#include "base/crc32c.h"

namespace tq::store {

void GroupReplayer::discard_pending() {
  if (!pending_.empty()) ++incomplete_groups_;
  pending_.clear();
}

void GroupReplayer::feed(const SegmentRecord& sr) {
  const Record& rec = sr.record;
  if (rec.record_type != record_type::kCommit) {
    if (!pending_.empty() && rec.group_lsn != pending_lsn_) discard_pending();
    if (pending_.empty()) pending_lsn_ = rec.group_lsn;
    PendingMember m;
    const DataBody* data = as_data(rec.body);
    bool deleted = rec.record_type == record_type::kEvict || (data && data->header.deleted);
    m.member = ReplayedMember{rec.key, rec.group_lsn, sr.segment_id, sr.offset, rec.record_type, deleted};
    m.origin_lsn = rec.origin_lsn;
    // The CRC trailer is the record's last four bytes, so sr.bytes must hold at least four.
    std::copy(sr.bytes.end() - 4, sr.bytes.end(), m.crc_trailer.begin());
    pending_.push_back(std::move(m));
    return;
  }

  const auto& commit = std::get<CommitBody>(rec.body);
  // Three pending members with LSN 7 need a commit with group LSN 7 and a count of 3; a commit
  // with nothing pending always fails.
  bool complete = !pending_.empty() && rec.group_lsn == pending_lsn_ && commit.member_count == pending_.size();
  if (complete) {
    std::vector<uint8_t> trailers;
    trailers.reserve(pending_.size() * 4);
    for (const PendingMember& m : pending_) {
      if (m.origin_lsn > rec.origin_lsn) complete = false;
      trailers.insert(trailers.end(), m.crc_trailer.begin(), m.crc_trailer.end());
    }
    complete = complete && base::crc32c(trailers.data(), trailers.size()) == commit.members_crc;
  }
  // Raised before the outcome is acted on, so a rejected commit's LSN counts here too, though not
  // in highest_complete_lsn_.
  highest_lsn_ = std::max(highest_lsn_, rec.origin_lsn);
  if (!complete) {
    pending_.clear();
    ++incomplete_groups_;
    return;
  }
  if (index_) {
    std::vector<ReplayedMember> members;
    members.reserve(pending_.size());
    for (const PendingMember& m : pending_) members.push_back(m.member);
    index_->apply_replayed_group(members);
    index_->raise_highest_lsn(rec.origin_lsn);
  }
  ++complete_groups_;
  highest_complete_lsn_ = std::max(highest_complete_lsn_, rec.origin_lsn);
  pending_.clear();
}

void GroupReplayer::finish() { discard_pending(); }

}  // namespace tq::store
