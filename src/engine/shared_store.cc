/*
 * Guards a single Store with two FairLocks and hands out access as move-only guards. An
 * acquisition takes its locks first and builds the guard last, and from then on the guard's
 * release() gives them back; a path that fails in between has to return the gate by hand.
 * AsyncAcquire does this through callbacks queued in the locks and a posted completion, while the
 * blocking and try variants work directly on the calling thread. HeldStoreGuard adds the holder's
 * registration and can postpone the flush, handing out a DurableDue to be waited on once the lock
 * is free.
 */
#include "engine/shared_store.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include "base/log.h"
#include "engine/store_settings.h"

namespace tq::engine {

namespace asio = boost::asio;
using Mode = FairLock::Mode;

// --- Guards -----------------------------------------------------------------

StoreReadGuard::StoreReadGuard(StoreReadGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), gate_held_(std::exchange(other.gate_held_, false)) {}

StoreReadGuard& StoreReadGuard::operator=(StoreReadGuard&& other) noexcept {
  // Without this check, assigning a guard to itself would release its locks and leave it empty.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    gate_held_ = std::exchange(other.gate_held_, false);
  }
  return *this;
}

const Store& StoreReadGuard::store() const { return *owner_->store_; }

// Clearing owner_ first turns a second call, or the destructor after an explicit release, into a
// no-op.
void StoreReadGuard::release() {
  SharedStore* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  owner->store_lock_.release(Mode::kShared);
  if (std::exchange(gate_held_, false)) owner->gate_.release(Mode::kExclusive);
}

StoreWriteGuard::StoreWriteGuard(StoreWriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

StoreWriteGuard& StoreWriteGuard::operator=(StoreWriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Store& StoreWriteGuard::store() const { return *owner_->store_; }
// Reassigning the slot destroys the previous Store, so references obtained from store() before
// that must not be used afterwards.
std::unique_ptr<Store>& StoreWriteGuard::slot() const { return owner_->store_; }

void StoreWriteGuard::release() {
  if (SharedStore* owner = std::exchange(owner_, nullptr)) {
    // Counted while the lock is still held: if a reader saw 4 before this hold, the next reader
    // sees 5. Counting after the release would let that reader in while the figure still said 4.
    owner->write_holds_ended_.fetch_add(1, std::memory_order_release);
    owner->store_lock_.release(Mode::kExclusive);
  }
}

HeldStoreGuard::HeldStoreGuard(StoreWriteGuard guard, const void* identity, HolderKind holder)
    : guard_(std::move(guard)), identity_(identity) {
  LockHolders::register_holder(identity_, std::move(holder));
}

HeldStoreGuard::~HeldStoreGuard() { (void)release_durable(); }

void HeldStoreGuard::leave_flush_to_release() {
  flush_left_ = true;
  guard_.store().flush_left_to_holder_ = true;
}

EngineStatus HeldStoreGuard::release_durable() { return release_leaving_wait().wait(); }

// The defaulted move copies identity_ and flush_left_ but empties guard_, so the test on guard_ is
// what keeps a moved-from object from unregistering the live holder. The order below matters: the
// mark and owner_ are read while the lock is held, because guard_.release() clears owner_.
HeldStoreGuard::DurableDue HeldStoreGuard::release_leaving_wait() {
  if (!guard_) return {};  // moved from, or released already
  DurableDue due;
  // The slot may hold another Store than the one the hold began with (a
  // reopen): the newest group of the one held now covers every group of
  // the hold that is still on disk to wait for.
  if (std::exchange(flush_left_, false)) {
    const bool journaled = !guard_.store().journal_at_hold_end_.empty();
    auto [mark, lsn] = guard_.store().end_flush_left_to_holder();
    due = DurableDue(std::move(mark), lsn, journaled ? guard_.owner_ : nullptr);
  }
  // Every writer of this store registers under the same identity, so unregistering after the
  // release could hit the next writer's entry.
  LockHolders::unregister(identity_);
  guard_.release();
  return due;
}

uint64_t HeldStoreGuard::appended_lsn() const { return guard_.store().writer_.last_appended_lsn(); }

EngineStatus HeldStoreGuard::DurableDue::wait() const {
  if (!mark_) return {};
  EngineStatus durable = mark_->wait_durable(lsn_);
  if (durable.ok() && journaled_) {
    // Uses try_lock() because this is extra work after the group is already durable; it must not
    // make the caller queue behind a writer, and an empty guard simply skips it.
    if (StoreReadGuard reader = journaled_->try_lock()) reader->journal_lines_now_on_disk();
  }
  return durable;
}

// --- The runtime thread mark -------------------------------------------------

namespace {
thread_local bool t_async_runtime_thread = false;
}  // namespace

// Saving the earlier value lets marks nest: an inner mark saves true and restores true, and only
// the outermost one, which saved false, clears the thread.
AsyncRuntimeThread::AsyncRuntimeThread() : was_marked_(std::exchange(t_async_runtime_thread, true)) {}
AsyncRuntimeThread::~AsyncRuntimeThread() { t_async_runtime_thread = was_marked_; }
bool AsyncRuntimeThread::current() { return t_async_runtime_thread; }

// --- Asynchronous acquisition ------------------------------------------------

// One waiting acquisition: the gate (when it takes it), then the store lock,
// then completion posted to the caller's executor. Its mutex orders the
// grants against a cancellation that races them.
template <typename Guard>
class SharedStore::AsyncAcquire : public std::enable_shared_from_this<AsyncAcquire<Guard>> {
 public:
  using Signature = void(boost::system::error_code, Guard);
  using Handler = asio::any_completion_handler<Signature>;

  AsyncAcquire(SharedStore& owner, asio::any_io_executor executor, Handler handler, bool take_gate, Mode store_mode)
      : owner_(owner),
        handler_(std::move(handler)),
        take_gate_(take_gate),
        store_mode_(store_mode),
        // Keeps the caller's executor from running out of work while this waits.
        work_(asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked)) {}

  void start() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      std::weak_ptr<AsyncAcquire> weak = this->weak_from_this();
      // A weak pointer, so the slot does not keep a finished acquisition alive; a cancellation
      // arriving after that finds nothing to do.
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    // Held across enqueue() so that a grant from another thread waits in gate_granted() or
    // store_granted() until ticket_ and phase_ are set. The mutex is not recursive, so the lock
    // must report an immediate grant through t.granted and not by running the callback inside
    // enqueue().
    std::lock_guard guard(mu_);
    if (take_gate_) {
      phase_ = Phase::kGate;
      auto self = this->shared_from_this();
      FairLock::Ticket t = owner_.gate_.enqueue(Mode::kExclusive, [self] { self->gate_granted(); });
      ticket_ = t.id;
      if (t.granted) enter_store_line();
    } else {
      enter_store_line();
    }
  }

 private:
  enum class Phase { kGate, kStore, kDone };

  void gate_granted() {
    std::lock_guard guard(mu_);
    enter_store_line();
  }

  void store_granted() {
    std::lock_guard guard(mu_);
    finish({});
  }

  // Caller holds mu_.
  void enter_store_line() {
    // Reached only once the gate is granted or was never asked for, so take_gate_ tells whether it
    // is held.
    gate_held_ = take_gate_;
    phase_ = Phase::kStore;
    auto self = this->shared_from_this();
    FairLock::Ticket t = owner_.store_lock_.enqueue(store_mode_, [self] { self->store_granted(); });
    ticket_ = t.id;
    if (t.granted) finish({});
  }

  void cancel() {
    std::lock_guard guard(mu_);
    // A lock's cancel() returning false leaves completion to the grant, so the handler, which can
    // be moved out only once, is not finished twice.
    if (phase_ == Phase::kGate && owner_.gate_.cancel(ticket_)) {
      finish(asio::error::operation_aborted);
    } else if (phase_ == Phase::kStore && owner_.store_lock_.cancel(ticket_)) {
      // No guard exists yet to return the gate, and keeping it would block every later reader in
      // exclusive mode.
      if (gate_held_) owner_.gate_.release(Mode::kExclusive);
      gate_held_ = false;
      finish(asio::error::operation_aborted);
    }
  }

  // Caller holds mu_. Completion is always posted, never run inline.
  void finish(boost::system::error_code ec) {
    phase_ = Phase::kDone;
    Guard granted;
    if (!ec) granted = owner_.make_guard<Guard>(gate_held_);
    // The guard travels inside the posted function, so if that is destroyed without running, the
    // guard's destructor still returns the locks.
    asio::post(work_, [handler = std::move(handler_), ec, granted = std::move(granted)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      // Cleared before the handler runs, since the handler may start another operation that
      // installs its own cancellation in the same slot.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(granted));
    });
    // Dropped only after the post, so the executor has tracked work until the completion is
    // queued.
    work_ = {};
  }

  SharedStore& owner_;
  Handler handler_;
  const bool take_gate_;
  const Mode store_mode_;
  asio::any_io_executor work_;
  std::mutex mu_;
  Phase phase_ = Phase::kStore;
  uint64_t ticket_ = 0;
  bool gate_held_ = false;
};

// --- SharedStore ---------------------------------------------------------------

SharedStore::SharedStore(std::unique_ptr<Store> store)
    : store_(std::move(store)),
      embedder_(store_ ? store_->embedder_handle() : nullptr),
      files_(store_ ? &store_->file_system() : nullptr),
      exclusive_(store_ && store_->environment().settings.exclusive_lock) {}

// Takes the mode from the caller instead of the settings. The initialisers read store_, which is
// declared first, because the parameter is already moved from; a null store gives a null embedder
// and file system.
SharedStore::SharedStore(std::unique_ptr<Store> store, bool exclusive_mode)
    : store_(std::move(store)),
      embedder_(store_ ? store_->embedder_handle() : nullptr),
      files_(store_ ? &store_->file_system() : nullptr),
      exclusive_(exclusive_mode) {}

template <>
StoreReadGuard SharedStore::make_guard<StoreReadGuard>(bool gate_held) {
  return StoreReadGuard(this, gate_held);
}

template <>
StoreWriteGuard SharedStore::make_guard<StoreWriteGuard>(bool) {
  return StoreWriteGuard(this);
}

void SharedStore::start_read(asio::any_io_executor executor, asio::any_completion_handler<ReadSignature> handler) {
  // The temporary shared_ptr keeps the object alive through start(); after that the callbacks
  // waiting in the locks do.
  std::make_shared<AsyncAcquire<StoreReadGuard>>(*this, std::move(executor), std::move(handler), exclusive_,
                                                 Mode::kShared)
      ->start();
}

void SharedStore::start_write(asio::any_io_executor executor,
                              asio::any_completion_handler<WriteSignature> handler) {
  std::make_shared<AsyncAcquire<StoreWriteGuard>>(*this, std::move(executor), std::move(handler), false,
                                                  Mode::kExclusive)
      ->start();
}

void SharedStore::refuse_on_async_thread(const char* what) const {
  if (!AsyncRuntimeThread::current()) return;
  base::log_with_tag("tavelquorn",
                     "{} was called on a thread that drives asynchronous tasks; blocking here would deadlock the "
                     "runtime, so the process stops (run store work on a blocking thread)",
                     what);
  std::abort();
}

StoreReadGuard SharedStore::blocking_lock() {
  refuse_on_async_thread("SharedStore::blocking_lock");
  if (exclusive_) gate_.lock_blocking(Mode::kExclusive);
  store_lock_.lock_blocking(Mode::kShared);
  return StoreReadGuard(this, exclusive_);
}

// Both waits share one point in time: with a deadline 100 ms away and 70 ms spent at the gate, 30
// ms remain for the store lock.
StoreReadGuard SharedStore::blocking_lock_until(std::chrono::steady_clock::time_point deadline) {
  refuse_on_async_thread("SharedStore::blocking_lock_until");
  if (exclusive_ && !gate_.lock_blocking_until(Mode::kExclusive, deadline)) return StoreReadGuard();
  if (!store_lock_.lock_blocking_until(Mode::kShared, deadline)) {
    if (exclusive_) gate_.release(Mode::kExclusive);
    return StoreReadGuard();
  }
  return StoreReadGuard(this, exclusive_);
}

StoreReadGuard SharedStore::try_lock() {
  if (exclusive_ && !gate_.try_take(Mode::kExclusive)) return StoreReadGuard();
  if (!store_lock_.try_take(Mode::kShared)) {
    // The gate was taken just above and no guard owns it yet, so it is returned here.
    if (exclusive_) gate_.release(Mode::kExclusive);
    return StoreReadGuard();
  }
  return StoreReadGuard(this, exclusive_);
}

HeldStoreGuard SharedStore::blocking_write_as(HolderKind holder) {
  refuse_on_async_thread("SharedStore::blocking_write_as");
  store_lock_.lock_blocking(Mode::kExclusive);
  return HeldStoreGuard(StoreWriteGuard(this), identity(), std::move(holder));
}

StoreWriteGuard SharedStore::try_lock_store() {
  return store_lock_.try_take(Mode::kExclusive) ? StoreWriteGuard(this) : StoreWriteGuard();
}

// Pass a non-empty guard of this same store: the entry is made under this identity, and an empty
// guard would never remove it, as its release returns early.
HeldStoreGuard SharedStore::hold_as(StoreWriteGuard guard, HolderKind holder) {
  return HeldStoreGuard(std::move(guard), identity(), std::move(holder));
}

}  // namespace tq::engine
