// What the administration methods need of the daemon beyond the store: its
// undo list of recent forgets, its connector registry and the sync
// thread's request queue. The daemon implements these ports; this module
// never reaches the daemon's own files or threads any other way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "base/result.h"
#include "mcp/rpc.h"
#include "mcp/undo_port.h"

namespace tq::engine {
class Store;
}

namespace tq::admin {

// The daemon's undo list (recent_forgets.json), which locks itself.
class RecentForgetsPort {
 public:
  virtual ~RecentForgetsPort() = default;
  // Drops from memory the entries more than 15 minutes old (an entry from
  // the future counts as new) and answers a copy of the rest, in order.
  virtual std::vector<mcp::RecentForgetEntry> live(uint64_t now_unix_ms) = 0;
  // Removes the entries with one of these keys and writes the file, also
  // when nothing was removed; the error is a sentence.
  virtual Status<std::string> remove_keys_and_save(const std::vector<std::string>& keys) = 0;
};

// The daemon's connector registry (connectors.json under .connectors.lock).
class ConnectorRegistryPort {
 public:
  virtual ~ConnectorRegistryPort() = default;
  // Under the registry's lock: reads the file afresh, drops the
  // connector's entry and saves when one was dropped; whether one was. The
  // lock may be held by another program for long, so callers never hold
  // the store while they wait here.
  virtual EngineResult<bool> drop_connector(std::string_view connector_id) = 0;
};

// The one answer of the sync thread to a queued request: a JSON value or an
// error text. The sending end closes the slot when it is dropped unanswered,
// so a waiter never waits for a request the sync thread threw away.
class SyncReplySlot {
 public:
  using Answer = Result<mcp::Json, std::string>;
  enum class WaitEnd { kAnswered, kTimedOut, kClosed, kStopped };

  void answer(Answer answer);
  void close();
  // Waits until answered or closed, at most `limit`, and no longer than
  // `stop` allows; the answer when there is one.
  WaitEnd wait(std::chrono::milliseconds limit, const std::stop_token& stop, std::optional<Answer>* out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
  bool closed_ = false;
};

// The sending end a request carries. Move only; sending twice keeps the
// first answer.
class SyncReplySender {
 public:
  explicit SyncReplySender(std::shared_ptr<SyncReplySlot> slot) : slot_(std::move(slot)) {}
  SyncReplySender(SyncReplySender&&) noexcept = default;
  SyncReplySender& operator=(SyncReplySender&&) noexcept = default;
  SyncReplySender(const SyncReplySender&) = delete;
  SyncReplySender& operator=(const SyncReplySender&) = delete;
  ~SyncReplySender() {
    if (slot_) slot_->close();
  }
  void send(SyncReplySlot::Answer answer) {
    if (slot_) slot_->answer(std::move(answer));
  }

 private:
  std::shared_ptr<SyncReplySlot> slot_;
};

struct SyncRequest {
  enum class Kind { kRestore, kExport, kShare };
  Kind kind = Kind::kRestore;
  std::string snapshot_id;    // restore
  std::filesystem::path dir;  // restore, export
  std::string org;            // share
  std::string partition;      // share
  std::string name;           // share
  SyncReplySender reply;
};

// The sync thread's side of the sync methods.
class SyncRequests {
 public:
  virtual ~SyncRequests() = default;
  // Appends the request to the sync thread's queue and wakes it.
  virtual void request(SyncRequest request) = 0;
  // Under the caller's exclusive store lock: turns sync on for a store that
  // never had it (without reseeding), then sets or clears the partition's
  // local-only mark (clearing journals it and its memories for upload).
  virtual EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition,
                                                bool local_only) = 0;
};

}  // namespace tq::admin
