// What passes between a personal sync round's network steps and its store
// steps: the round's position in the account's personal sync log
// (SyncPosition), the batch handed to the uploader (PendingUpload), and what
// the upload and the pull give back (PushedHead, PulledEntries). Also the
// check with which a pull tells the service's history apart from the one the
// position is in. Pure values; the durable forms are the store's personal
// cursor and "sync_seen.json" (sync_seen.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "records/sync_records.h"
#include "state/sync_meta.h"

namespace tq::sync {

// base64url of 32 zero bytes: the hash of "no entry yet".
inline constexpr std::string_view kNoEntryHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// How the first entry of a service's history relates to a position.
enum class HistoryRelation : int {
  kSame = 0,       // the position's history, or none is known yet
  kOlder = 1,      // a history this computer has left behind
  kDifferent = 2,  // another history than the position's
};

struct SyncPosition {
  std::string account_id;
  std::string hash{kNoEntryHash};  // of the last entry applied or pushed
  std::string first_hash;          // of entry 1 of the position's history; empty while unknown
  std::vector<std::string> retired_first;  // histories left behind, newest last
  int64_t seq = 0;                 // of the last entry applied or pushed; 0 for none
  int64_t roster_seq = 0;          // highest roster position named by those entries
  int64_t min_first_roster = 0;    // an entry 1 naming a roster position below this is older

  bool operator==(const SyncPosition&) const = default;

  // The position a cursor holds (its author_roster is not part of it).
  static SyncPosition from_cursor(const state::SyncCursorMeta& cursor);
  // The cursor that records this position, author_roster empty.
  state::SyncCursorMeta to_cursor() const;

  // Judges entry 1 of a service's history by its hash and the roster
  // position it names. A retired hash and a roster position below
  // min_first_roster both mean older, even while first_hash is unknown.
  HistoryRelation classify_history(std::string_view first_hash, int64_t roster_seq) const;
};

// The batch the round hands to the uploader.
struct PendingUpload {
  std::vector<records::SyncOp> ops;
  std::string kind;   // "ops" for pending journal lines, "base" for the whole synced state
  uint64_t upto = 0;  // the journal's s that these ops account for
  bool more = false;  // the batch limit cut the journal short
};

// The entry an upload just appended.
struct PushedHead {
  int64_t seq = 0;
  int64_t roster_seq = 0;
  crypto::Digest32 hash{};
};

// One pulled, verified and opened entry.
struct PulledEntry {
  int64_t seq = 0;
  int64_t roster_seq = 0;
  crypto::Digest32 hash{};
  std::vector<records::SyncOp> ops;
};

struct PulledEntries {
  std::vector<PulledEntry> entries;  // in log order
  std::string first_hash;            // of the service's entry 1 as the pull learned it; may be empty
  bool more = false;                 // the round pulls again
};

}  // namespace tq::sync
