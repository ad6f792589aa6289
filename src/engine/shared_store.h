// SharedStore: the one handle through which every asynchronous task and every
// plain thread reaches the open Store. Two levels, always taken in this
// order: a gate (used only by read acquisitions, and only in exclusive mode,
// TAVELQUORN_STORE_LOCK=exclusive), then the store's read-write lock. Readers
// take one permit of the store lock (side by side in shared mode, one at a
// time in exclusive mode); writers take the store lock alone and never the
// gate, so no cycle can form. Both levels serve their waiters strictly in
// arrival order, tasks and threads in one line: a waiting writer keeps later
// readers behind it.
//
// Asynchronous acquisitions are Asio operations (any completion token:
// use_awaitable, as_tuple, deferred, a callback), completing on the caller's
// executor with an error code and the guard. Cancelling one that still waits
// (a deadline through an awaitable operator, a cancellation signal) leaves
// the line and gives back the gate if it held it; it completes with
// operation_aborted and an empty guard. The blocking acquisitions are for
// plain threads and refuse to run on a thread that drives asynchronous tasks
// (marked with AsyncRuntimeThread): that is a programming error, and the
// process stops rather than deadlock its runtime.
//
// A guard must not outlive its SharedStore. The Store inside is replaced only
// under a write guard (a reopen after a write failure).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "engine/fair_lock.h"
#include "engine/lock_holders.h"
#include "engine/store.h"
#include "engine/write_batches.h"

namespace tq::engine {

class SharedStore;

// One store permit and, in exclusive mode, the gate: read access. Dropping
// it returns the permit first, then the gate.
class StoreReadGuard {
 public:
  StoreReadGuard() = default;
  StoreReadGuard(StoreReadGuard&& other) noexcept;
  StoreReadGuard& operator=(StoreReadGuard&& other) noexcept;
  ~StoreReadGuard() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  const Store& store() const;
  const Store* operator->() const { return &store(); }
  const Store& operator*() const { return store(); }
  void release();

 private:
  friend class SharedStore;
  StoreReadGuard(SharedStore* owner, bool gate_held) : owner_(owner), gate_held_(gate_held) {}
  SharedStore* owner_ = nullptr;
  bool gate_held_ = false;
};

// Every permit of the store lock: write access, and the slot that a reopen
// replaces the Store in.
class StoreWriteGuard {
 public:
  StoreWriteGuard() = default;
  StoreWriteGuard(StoreWriteGuard&& other) noexcept;
  StoreWriteGuard& operator=(StoreWriteGuard&& other) noexcept;
  ~StoreWriteGuard() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  Store& store() const;
  Store* operator->() const { return &store(); }
  Store& operator*() const { return store(); }
  std::unique_ptr<Store>& slot() const;
  void release();

 private:
  friend class SharedStore;
  friend class HeldStoreGuard;
  explicit StoreWriteGuard(SharedStore* owner) : owner_(owner) {}
  SharedStore* owner_ = nullptr;
};

// A write guard whose holder is registered in LockHolders: dropping it first
// unregisters, then gives the write side back.
//
// A holder that acknowledges its commits only after the hold may leave
// their flush to the hold's end: the store is given back first and the
// flush waited for after, so that writers waiting at the same time share
// one flush instead of each flushing under the hold in turn. Its commits
// are seen by readers before they are on disk; nothing of them is
// acknowledged before release_durable() returns OK.
class HeldStoreGuard {
 public:
  HeldStoreGuard(StoreWriteGuard guard, const void* identity, HolderKind holder);
  HeldStoreGuard(HeldStoreGuard&& other) noexcept = default;
  HeldStoreGuard& operator=(HeldStoreGuard&&) = delete;
  // Gives the store back as release_durable() does; a failed flush there
  // has poisoned the store, so nothing later is acknowledged on it.
  ~HeldStoreGuard();

  // What a hold that left its flush to its release still waits for after
  // the store is given back: the newest group it committed, on the write
  // log's durable mark. Nothing when the hold did not leave its flush.
  class DurableDue {
   public:
    DurableDue() = default;
    // `journaled`: the store whose hold journaled lines that wait for this
    // group, or none.
    DurableDue(std::shared_ptr<store::DurableMark> mark, uint64_t lsn, SharedStore* journaled = nullptr)
        : mark_(std::move(mark)), lsn_(lsn), journaled_(journaled) {}
    // Returns once the group is on disk, flushing it (and whatever other
    // writers appended meanwhile) itself when no flush is under way, then
    // writes the hold's journal lines when the store can be read at once
    // (else the next to take the sync lock does). OK means durable; a
    // failure has poisoned the store.
    EngineStatus wait() const;

   private:
    std::shared_ptr<store::DurableMark> mark_;
    uint64_t lsn_ = 0;
    SharedStore* journaled_ = nullptr;
  };

  // From now on the commits under this hold leave their flush to
  // release_durable().
  void leave_flush_to_release();
  // Unregisters and gives the write side back, then, when the flush was
  // left to it, waits until every group committed under the hold is on
  // disk (release_leaving_wait().wait()). The guard is empty afterwards.
  EngineStatus release_durable();
  // The same without the wait: what is still due is handed back, for a
  // holder that commits on behalf of others, each of whom waits for it.
  DurableDue release_leaving_wait();
  // The newest group appended to the held store's write log so far.
  uint64_t appended_lsn() const;

  Store& store() const { return guard_.store(); }
  Store* operator->() const { return &guard_.store(); }
  Store& operator*() const { return guard_.store(); }
  std::unique_ptr<Store>& slot() const { return guard_.slot(); }

 private:
  StoreWriteGuard guard_;
  const void* identity_ = nullptr;
  bool flush_left_ = false;
};

// Marks the calling thread, for its scope, as one that drives asynchronous
// tasks; the daemon's runtime threads carry the mark.
class AsyncRuntimeThread {
 public:
  AsyncRuntimeThread();
  ~AsyncRuntimeThread();
  AsyncRuntimeThread(const AsyncRuntimeThread&) = delete;
  AsyncRuntimeThread& operator=(const AsyncRuntimeThread&) = delete;
  static bool current();

 private:
  bool was_marked_;
};

class SharedStore {
 public:
  using ReadSignature = void(boost::system::error_code, StoreReadGuard);
  using WriteSignature = void(boost::system::error_code, StoreWriteGuard);

  // The mode comes from the settings the store was opened with.
  explicit SharedStore(std::unique_ptr<Store> store);
  SharedStore(std::unique_ptr<Store> store, bool exclusive_mode);
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Read access: the gate first in exclusive mode, then one store permit.
  template <typename Token>
  auto lock(Token&& token) {
    return boost::asio::async_initiate<Token, ReadSignature>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_read(boost::asio::any_io_executor(executor),
                     boost::asio::any_completion_handler<ReadSignature>(std::move(handler)));
        },
        token);
  }

  // Write access: all store permits, no gate.
  template <typename Token>
  auto lock_store(Token&& token) {
    return boost::asio::async_initiate<Token, WriteSignature>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          start_write(boost::asio::any_io_executor(executor),
                      boost::asio::any_completion_handler<WriteSignature>(std::move(handler)));
        },
        token);
  }

  // The same acquisitions for plain threads; a plain thread's write access
  // is always registered in LockHolders under its holder.
  StoreReadGuard blocking_lock();
  // Read access for a plain thread that waits only until `deadline`; an
  // empty guard when it passed first, with both lines left.
  StoreReadGuard blocking_lock_until(std::chrono::steady_clock::time_point deadline);
  HeldStoreGuard blocking_write_as(HolderKind holder);
  // Read access only when the gate (in exclusive mode) and one store permit
  // can be had at once; an empty guard otherwise. Never waits, from any
  // thread.
  StoreReadGuard try_lock();
  // Registers an asynchronously obtained write guard under a holder.
  HeldStoreGuard hold_as(StoreWriteGuard guard, HolderKind holder);
  // A short write under the exclusive hold of a batch of such writes
  // (write_batches.h), acknowledged once its groups are on disk: for
  // writers that many threads run at once, such as saves.
  EngineStatus write_in_batch(const HolderKind& holder, const WriteBatches::Write& write) {
    return write_batches_.run(*this, holder, write);
  }
  const WriteBatches& write_batches() const { return write_batches_; }
  // Write access only when it can be had at once (no holder, nobody
  // waiting); an empty guard otherwise. Never waits, from any thread.
  StoreWriteGuard try_lock_store();

  // The embedder of the store it holds. A reopen keeps the store's
  // embedder, so it is the same for this handle's life and is read without
  // the lock: a caller embeds before it takes the store.
  const SharedEmbedder& embedder() const { return embedder_; }
  // The file system of the store it holds, read without the lock for the
  // same reason: a reopen keeps the store's environment. None without a
  // store.
  store::FileSystem* file_system() const { return files_; }

  // How many write holds have ended. No write runs while a read guard is
  // held, so the same figure under two read guards means that nothing
  // changed the store between them.
  uint64_t write_holds_ended() const { return write_holds_ended_.load(std::memory_order_acquire); }

  bool exclusive_mode() const { return exclusive_; }
  // The store's identity in LockHolders.
  const void* identity() const { return this; }

  // For tests and diagnostics.
  const FairLock& store_lock_state() const { return store_lock_; }
  const FairLock& gate_state() const { return gate_; }

 private:
  friend class StoreReadGuard;
  friend class StoreWriteGuard;
  template <typename Guard>
  class AsyncAcquire;

  template <typename Guard>
  Guard make_guard(bool gate_held);
  void start_read(boost::asio::any_io_executor executor, boost::asio::any_completion_handler<ReadSignature> handler);
  void start_write(boost::asio::any_io_executor executor,
                   boost::asio::any_completion_handler<WriteSignature> handler);
  void refuse_on_async_thread(const char* what) const;

  std::unique_ptr<Store> store_;
  const SharedEmbedder embedder_;
  store::FileSystem* const files_;
  FairLock store_lock_;
  FairLock gate_;
  std::atomic<uint64_t> write_holds_ended_{0};
  const bool exclusive_;
  WriteBatches write_batches_;
};

}  // namespace tq::engine
