// The bookkeeping of the crash tests whose writer commits groups of plain
// memories (sometimes forgetting an earlier one) until it is killed: what it
// announced and acknowledged, and the check of a reopened store against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {

// A group the writer is about to commit (done 0) or has committed and
// indexed (done 1): memories first .. first + count - 1, and the earlier
// memory it forgets (0: none).
struct GroupAck {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t forgotten = 0;
  uint64_t done = 0;
};

class AcknowledgedMemories {
 public:
  // Takes one message of the writer, in the order it was sent.
  void note(const GroupAck& ack) {
    next_ = std::max(next_, ack.first + ack.count);
    if (!ack.done) {
      in_flight_ = ack;
      return;
    }
    in_flight_.reset();
    for (uint64_t i = 0; i < ack.count; ++i) live_[ack.first + i] = true;
    if (ack.forgotten) live_[ack.forgotten] = false;
  }

  // The first memory number no writer has used.
  uint64_t next() const { return next_; }
  bool empty() const { return live_.empty(); }

  // Checks the store reopened after round `round`'s kill: every acknowledged
  // memory is there, live with its text or forgotten as acknowledged (either,
  // for one whose forget was in flight), and the group in flight when the
  // writer died is whole or absent. What is on disk of the in-flight group
  // then counts as known for the next round.
  void expect_on(const Store& s, int round) {
    for (const auto& [n, live] : live_) {
      auto entry = engine::StoreTestPeer(s).key_index().get(key_n(n));
      ASSERT_TRUE(entry) << "memory " << n << " is missing after round " << round;
      if (in_flight_ && in_flight_->forgotten == n) {
        live_[n] = !entry->deleted;
        continue;
      }
      EXPECT_EQ(!entry->deleted, live) << "memory " << n << " after round " << round;
      if (!live) continue;
      auto record = s.read_record(*entry);
      ASSERT_TRUE(record.ok()) << record.error().to_string();
      const store::DataBody* body = store::as_data(record->body);
      ASSERT_NE(body, nullptr) << "memory " << n;
      EXPECT_EQ(decode_text_section(body->sections), plain_memory(n).text) << "memory " << n;
    }
    if (in_flight_) {
      size_t present = 0;
      for (uint64_t i = 0; i < in_flight_->count; ++i) present += engine::StoreTestPeer(s).key_index().get(key_n(in_flight_->first + i)) ? 1 : 0;
      EXPECT_TRUE(present == 0 || present == in_flight_->count) << present << " of " << in_flight_->count;
      for (uint64_t i = 0; i < in_flight_->count && present; ++i) live_[in_flight_->first + i] = true;
    }
  }

 private:
  std::map<uint64_t, bool> live_;  // memory number -> still live
  std::optional<GroupAck> in_flight_;
  uint64_t next_ = 1;
};

}  // namespace tq::engine::testing
