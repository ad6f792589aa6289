// Replay of scanned records in write groups: members gather while their group
// LSN agrees, and a group counts only when a commit record directly follows
// them with the same LSN, their number, the CRC-32C of their CRC trailers and
// an origin LSN not below any member's. Complete groups go into a key index
// (or only into the counts, for a scratch replay); everything else is
// discarded as an incomplete group. Pure bookkeeping: a pending member is kept
// as the few fields a group needs, so records may be fed one at a time from a
// streaming scan and dropped after.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "store/key_index.h"
#include "store/segment_reader.h"

namespace tq::store {

class GroupReplayer {
 public:
  // `index` receives the complete groups; nullptr counts only.
  explicit GroupReplayer(KeyIndex* index) : index_(index) {}

  void feed(const SegmentRecord& record);
  // Discards members still pending after the last record.
  void finish();

  uint64_t complete_groups() const { return complete_groups_; }
  uint64_t incomplete_groups() const { return incomplete_groups_; }
  // The largest commit LSN of every complete group and stray commit record.
  uint64_t highest_lsn() const { return highest_lsn_; }
  // The largest commit LSN of the complete groups alone.
  uint64_t highest_complete_lsn() const { return highest_complete_lsn_; }

 private:
  // What a gathered member contributes to its group's check and to the index.
  struct PendingMember {
    ReplayedMember member;
    uint64_t origin_lsn = 0;
    std::array<uint8_t, 4> crc_trailer{};
  };

  void discard_pending();

  KeyIndex* index_;
  std::vector<PendingMember> pending_;
  uint64_t pending_lsn_ = 0;
  uint64_t complete_groups_ = 0;
  uint64_t incomplete_groups_ = 0;
  uint64_t highest_lsn_ = 0;
  uint64_t highest_complete_lsn_ = 0;
};

}  // namespace tq::store
