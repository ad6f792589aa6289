// The two-level store lock: shared and exclusive modes, arrival order across
// tasks and plain threads, cancellation of waiting acquisitions, the count
// of write holds that have ended, and a mixed
// load of coroutine and thread readers and writers on a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"

namespace tq::engine {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// An io_context run by its own threads for the length of a test.
class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. The threads start in
  // the constructor body, after ioc_ and work_ have been built.
  explicit Runtime(int threads = 1) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        // Marks the thread as one that drives asynchronous tasks for as long as run() lasts. A
        // blocking lock taken on such a thread stops the process, as the death test below shows.
        AsyncRuntimeThread mark;
        ioc_.run();
      });
  }
  // Dropping the work guard lets run() return once the outstanding work is finished. Without that
  // step the joins would wait for ever, and without the joins the threads would outlive ioc_.
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  // Declared before work_, which is built from it, and therefore also destroyed after it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits (without a time bound on the outcome) until the condition holds.
template <typename F>
void eventually(F condition) {
  while (!condition()) std::this_thread::yield();
}

// A guard obtained by a callback on the runtime, kept until dropped.
template <typename Guard>
struct Slot {
  // Guards ec and guard, since the callback may write them on one thread while the test reads them
  // on another.
  std::mutex mu;
  std::optional<error_code> ec;
  Guard guard;
  // True once the callback has run, whether the lock was granted or refused; ec tells which.
  bool done() {
    std::lock_guard g(mu);
    return ec.has_value();
  }
  // The callback keeps a pointer to the slot, so the slot must stay in place until it has run.
  // Error and guard are stored under one hold of the mutex, so once done() is true the guard is
  // there as well.
  auto handler() {
    return [this](error_code e, Guard g) {
      std::lock_guard l(mu);
      ec = e;
      guard = std::move(g);
    };
  }
  // Gives up the lock but leaves ec set, so done() stays true afterwards.
  void drop() {
    std::lock_guard g(mu);
    guard.release();
  }
};

TEST(SharedStoreTest, SharedModeLetsReadersSideBySideAndWritersWaitForThem) {
  Runtime rt;
  // These tests look at the lock alone, so no store is needed. The second argument selects
  // exclusive mode, in which readers are admitted one at a time.
  SharedStore shared(nullptr, false);
  Slot<StoreReadGuard> r1, r2;
  Slot<StoreWriteGuard> w;
  shared.lock(r1.handler());
  shared.lock(r2.handler());
  eventually([&] { return r1.done() && r2.done(); });
  EXPECT_EQ(shared.store_lock_state().shared_holders(), 2u);
  shared.lock_store(w.handler());
  // Waiting for the writer to show up in the line matters: if a reader were dropped earlier, the
  // test could pass without the writer ever having waited.
  eventually([&] { return shared.store_lock_state().waiting() == 1; });
  r1.drop();
  // With r2 still reading, one release is not enough, and the writer must still be counted as
  // waiting.
  EXPECT_FALSE(w.done());
  EXPECT_EQ(shared.store_lock_state().waiting(), 1u);
  r2.drop();
  eventually([&] { return w.done(); });
  EXPECT_FALSE(*w.ec);
  EXPECT_TRUE(shared.store_lock_state().exclusive_held());
}

TEST(SharedStoreTest, ExclusiveModeAdmitsOneReaderAtATime) {
  Runtime rt;
  SharedStore shared(nullptr, true);
  Slot<StoreReadGuard> r1, r2;
  shared.lock(r1.handler());
  eventually([&] { return r1.done(); });
  shared.lock(r2.handler());
  // In exclusive mode a reader passes the gate before it asks for the store lock, so the second
  // reader is found waiting at the gate and not in the store lock's line.
  eventually([&] { return shared.gate_state().waiting() == 1; });
  EXPECT_FALSE(r2.done());
  r1.drop();
  eventually([&] { return r2.done(); });
  EXPECT_EQ(shared.store_lock_state().shared_holders(), 1u);
}

TEST(SharedStoreTest, ReaderArrivingBehindAWaitingWriterWaitsForIt) {
  Runtime rt;
  SharedStore shared(nullptr, false);
  Slot<StoreReadGuard> first, late;
  Slot<StoreWriteGuard> writer;
  shared.lock(first.handler());
  eventually([&] { return first.done(); });
  shared.lock_store(writer.handler());
  eventually([&] { return shared.store_lock_state().waiting() == 1; });
  shared.lock(late.handler());
  // The mode would let this reader share with the first one, yet it queues behind the writer.
  // Otherwise a steady stream of readers could keep a writer out indefinitely.
  eventually([&] { return shared.store_lock_state().waiting() == 2; });
  first.drop();
  eventually([&] { return writer.done(); });
  // The writer has the lock now and has not been dropped, so the late reader cannot have been let
  // in.
  EXPECT_FALSE(late.done());
  writer.drop();
  eventually([&] { return late.done(); });
}

// What a caller that searched under one read guard relies on to reuse the
// result under a later one: every write hold counts once as it ends, by
// whatever way it was taken, and reads and refused tries never count.
TEST(SharedStoreTest, EveryWriteHoldCountsOnceAsItEnds) {
  Runtime rt;
  // Both modes run the same steps, because the count must not depend on how readers are admitted.
  for (bool exclusive_mode : {false, true}) {
    SharedStore shared(nullptr, exclusive_mode);
    uint64_t expected = 0;
    const auto holds = [&] { return shared.write_holds_ended(); };
    { StoreReadGuard read = shared.blocking_lock(); }
    EXPECT_EQ(holds(), expected);
    {
      StoreWriteGuard write = shared.try_lock_store();
      ASSERT_TRUE(write);
      // Both tries fail against the hold above, and neither may change the count.
      EXPECT_FALSE(shared.try_lock());
      EXPECT_FALSE(shared.try_lock_store());
      EXPECT_EQ(holds(), expected) << "counted before the hold ended";
    }
    // The increment happens inside the comparison, so each of these checks demands exactly one
    // more ended hold than the one before.
    EXPECT_EQ(holds(), ++expected);
    { HeldStoreGuard held = shared.blocking_write_as(HolderKind::admin()); }
    EXPECT_EQ(holds(), ++expected);
    {
      HeldStoreGuard held = shared.blocking_write_as(HolderKind::admin());
      // Ends the hold before the guard goes out of scope. The guard's destructor then runs at the
      // closing brace, and the count is checked after it, so a second count for the same hold
      // would show.
      EXPECT_TRUE(held.release_durable().ok());
    }
    EXPECT_EQ(holds(), ++expected);
    Slot<StoreWriteGuard> task;
    shared.lock_store(task.handler());
    eventually([&] { return task.done(); });
    // The task has been granted the lock but still keeps it, so nothing is counted until the drop.
    EXPECT_EQ(holds(), expected);
    task.drop();
    EXPECT_EQ(holds(), ++expected) << (exclusive_mode ? "exclusive mode" : "shared mode");
    { StoreReadGuard read = shared.try_lock(); EXPECT_TRUE(read); }
    EXPECT_EQ(holds(), expected);
  }
}

TEST(SharedStoreTest, ExclusiveModeReturnsThePermitBeforeTheGate) {
  Runtime rt;
  SharedStore shared(nullptr, true);
  Slot<StoreReadGuard> r1, r2;
  Slot<StoreWriteGuard> writer;
  shared.lock(r1.handler());
  eventually([&] { return r1.done(); });
  shared.lock_store(writer.handler());
  eventually([&] { return shared.store_lock_state().waiting() == 1; });
  shared.lock(r2.handler());
  eventually([&] { return shared.gate_state().waiting() == 1; });
  // r1's permit goes to the writer first; r2 takes the gate only then and
  // queues for its permit behind the writer.
  r1.drop();
  eventually([&] { return writer.done(); });
  // Both conditions are needed: the one waiter is now r2, which has taken the gate and queued for
  // its permit while the writer holds the store.
  eventually([&] { return shared.gate_state().exclusive_held() && shared.store_lock_state().waiting() == 1; });
  EXPECT_FALSE(r2.done());
  writer.drop();
  eventually([&] { return r2.done(); });
}

TEST(SharedStoreTest, CancelledWaitWhileHoldingTheGateGivesTheGateBack) {
  Runtime rt;
  SharedStore shared(nullptr, true);
  Slot<StoreWriteGuard> writer;
  Slot<StoreReadGuard> cancelled, next;
  shared.lock_store(writer.handler());
  eventually([&] { return writer.done(); });

  asio::cancellation_signal signal;
  shared.lock(asio::bind_cancellation_slot(signal.slot(), cancelled.handler()));
  // The cancellation has to come while the reader owns the gate and waits for the store lock. If
  // it came earlier, there would be no gate to give back.
  eventually([&] { return shared.gate_state().exclusive_held() && shared.store_lock_state().waiting() == 1; });
  // Emitted on the runtime's single thread and not on the test thread. The lambda refers to the
  // local signal, and the wait on the next line keeps the test from going on before it has run.
  asio::post(rt.ioc(), [&] { signal.emit(asio::cancellation_type::terminal); });
  eventually([&] { return cancelled.done(); });
  EXPECT_EQ(*cancelled.ec, asio::error::operation_aborted);
  // A cancelled acquisition delivers an empty guard along with the error, so there is nothing to
  // release.
  EXPECT_FALSE(cancelled.guard);
  EXPECT_FALSE(shared.gate_state().exclusive_held());
  EXPECT_EQ(shared.store_lock_state().waiting(), 0u);

  shared.lock(next.handler());
  // The next reader gets past the gate and into the store lock's line, which it could not do if
  // the cancelled one still held the gate.
  eventually([&] { return shared.store_lock_state().waiting() == 1; });
  writer.drop();
  eventually([&] { return next.done(); });
  EXPECT_FALSE(*next.ec);
}

TEST(SharedStoreTest, DeadlineThroughAnAwaitableOperatorLeavesTheLine) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt;
  SharedStore shared(nullptr, false);
  // Taken before the task starts, so the read cannot be granted and the deadline has to win. The
  // optional lets the hold be ended in the middle of the test.
  std::optional<HeldStoreGuard> held(shared.blocking_write_as(HolderKind::admin()));
  std::promise<bool> timed_out;
  asio::co_spawn(
      rt.ioc(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // The operator resumes when one side succeeds and the other, which it cancels, has
        // finished too. Index 1 is the timer. The read has therefore already left the line when
        // the promise is set, and the waiting count can be checked straight away.
        auto first = co_await (shared.lock(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
        timed_out.set_value(first.index() == 1);
      },
      asio::detached);
  EXPECT_TRUE(timed_out.get_future().get());
  EXPECT_EQ(shared.store_lock_state().waiting(), 0u);
  held.reset();
  // Once the writer has gone, nobody may hold the lock; a grant to the waiter that left would show
  // up here.
  EXPECT_EQ(shared.store_lock_state().shared_holders(), 0u);
  EXPECT_FALSE(shared.store_lock_state().exclusive_held());
}

// A plain thread's bounded read: granted when the writer lets go in time;
// when the deadline passes first it leaves both lines (and, in exclusive
// mode, gives the gate back), so the store is free once the writer ends.
TEST(SharedStoreTest, PlainThreadsBoundedReadIsGrantedInTimeOrLeavesTheLines) {
  // The cases cross the two modes with the two outcomes, because a reader that gives up has a gate
  // to return in exclusive mode and none in shared mode.
  struct BoundedCase {
    const char* name;
    bool exclusive_mode;
    bool writer_lets_go_first;
  };
  const BoundedCase cases[] = {
      {"shared mode, in time", false, true},
      {"shared mode, too late", false, false},
      {"exclusive mode, in time", true, true},
      {"exclusive mode, too late", true, false},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStore shared(nullptr, c.exclusive_mode);
    std::optional<HeldStoreGuard> held(shared.blocking_write_as(HolderKind::admin()));
    if (c.writer_lets_go_first) {
      std::promise<bool> read;
      std::thread reader([&] {
        // The deadline is an hour away, so the result depends on the writer letting go and not on
        // timing.
        StoreReadGuard g = shared.blocking_lock_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        read.set_value(static_cast<bool>(g));
      });
      // The writer lets go once the reader is in the line, so the reader is granted the lock out
      // of a real wait.
      eventually([&] { return shared.store_lock_state().waiting() == 1; });
      held.reset();
      EXPECT_TRUE(read.get_future().get());
      reader.join();
    } else {
      // A deadline already passed: the wait is over as soon as it queued.
      EXPECT_FALSE(shared.blocking_lock_until(std::chrono::steady_clock::now()));
      EXPECT_EQ(shared.store_lock_state().waiting(), 0u);
      EXPECT_EQ(shared.gate_state().waiting(), 0u);
      EXPECT_FALSE(shared.gate_state().exclusive_held());
      held.reset();
    }
    // The reader thread was joined in the first branch and the try failed in the second, so in
    // both no guard should be left by now.
    EXPECT_EQ(shared.store_lock_state().shared_holders(), 0u);
    EXPECT_FALSE(shared.store_lock_state().exclusive_held());
    EXPECT_FALSE(shared.gate_state().exclusive_held());
    // Taking the write side without waiting succeeds here only if nothing was left behind by the
    // bounded read.
    EXPECT_TRUE(static_cast<bool>(shared.try_lock_store()));
  }
}

TEST(SharedStoreTest, PlainThreadWaitsForATaskThatHoldsTheWriteSide) {
  Runtime rt;
  SharedStore shared(nullptr, false);
  Slot<StoreWriteGuard> task;
  shared.lock_store(task.handler());
  eventually([&] { return task.done(); });
  std::atomic<bool> read{false};
  std::thread reader([&] {
    StoreReadGuard g = shared.blocking_lock();
    // Set after the lock was obtained, so a true value proves that the reader got in.
    read = true;
  });
  eventually([&] { return shared.store_lock_state().waiting() == 1; });
  // The reader is queued and the task still holds the write side, so a true value here would mean
  // that the two overlapped.
  EXPECT_FALSE(read);
  task.drop();
  reader.join();
  EXPECT_TRUE(read);
}

TEST(SharedStoreDeathTest, BlockingOnARuntimeThreadStopsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which is more dependable in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedStore shared(nullptr, false);
  // The statement runs in the child process, so the mark does not touch the thread that runs the
  // other tests. The text is a pattern looked for in the child's error output.
  EXPECT_DEATH(
      {
        AsyncRuntimeThread mark;
        shared.blocking_lock();
      },
      "drives asynchronous tasks");
}

TEST(SharedStoreTest, WaitersAreServedInArrivalOrderWhateverTheirKind) {
  Runtime rt;
  SharedStore shared(nullptr, false);
  // Keeps all six waiters in the line until the last has arrived; released earlier, the first ones
  // would run before the order was set up.
  std::optional<HeldStoreGuard> holder(shared.blocking_write_as(HolderKind::admin()));

  std::mutex order_mu;
  std::vector<int> order;
  // Called while the caller still holds its guard, so a writer's entry is in the list before the
  // next waiter can be let in.
  auto note = [&](int who) {
    std::lock_guard g(order_mu);
    order.push_back(who);
  };
  // Alternating kinds and sides: task reader, thread writer, task writer,
  // thread reader, task reader, thread writer.
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Slot<StoreReadGuard>>> task_reads;
  std::vector<std::unique_ptr<Slot<StoreWriteGuard>>> task_writes;
  // Each waiter must be seen in the line before the next one starts. That fixes the arrival order,
  // which thread scheduling would otherwise decide.
  auto enqueue_and_wait = [&](size_t n) { eventually([&] { return shared.store_lock_state().waiting() == n; }); };

  auto task_read = [&](int who) {
    // The number is captured by value, because the callback runs after task_read has returned.
    shared.lock([&, who](error_code, StoreReadGuard g) {
      note(who);
      // Released on the runtime thread right away.
      g.release();
    });
  };
  auto task_write = [&](int who) {
    shared.lock_store([&, who](error_code, StoreWriteGuard g) {
      note(who);
      g.release();
    });
  };
  task_read(0);
  enqueue_and_wait(1);
  threads.emplace_back([&] {
    HeldStoreGuard g = shared.blocking_write_as(HolderKind::sync());
    note(1);
  });
  enqueue_and_wait(2);
  task_write(2);
  enqueue_and_wait(3);
  threads.emplace_back([&] {
    StoreReadGuard g = shared.blocking_lock();
    note(3);
  });
  enqueue_and_wait(4);
  task_read(4);
  enqueue_and_wait(5);
  threads.emplace_back([&] {
    HeldStoreGuard g = shared.blocking_write_as(HolderKind::sync());
    note(5);
  });
  enqueue_and_wait(6);

  // Starts the whole line moving: 0 reads, 1 and 2 write in turn, 3 and 4 read together, and 5
  // writes last.
  holder.reset();
  for (auto& t : threads) t.join();
  // The joins cover the threads 1, 3 and 5; the entries of the tasks 0, 2 and 4 come from
  // callbacks, so the test waits for the full count.
  eventually([&] {
    std::lock_guard g(order_mu);
    return order.size() == 6;
  });
  // Readers 3 and 4 may finish in either order: they hold the lock together.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 2);
  // The smaller of the two entries must be 3 and the larger 4, which accepts both 0 1 2 3 4 5 and
  // 0 1 2 4 3 5 and nothing else in these places.
  EXPECT_EQ(std::min(order[3], order[4]), 3);
  EXPECT_EQ(std::max(order[3], order[4]), 4);
  EXPECT_EQ(order[5], 5);
}

// Coroutines and plain threads reading and writing one real store at once:
// nobody deadlocks, a writer is always alone, and every commit is there.
TEST(SharedStoreTest, MixedLoadOfTasksAndThreadsOnARealStore) {
  // Declared before the store, so the directory is removed after the store has been closed.
  testing::TempDir dir;
  auto opened = testing::open_or_die(dir.path());
  ASSERT_TRUE(opened);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    // The second round goes on with the store the first one filled, so the final count is measured
    // from here and not from zero.
    const uint64_t before = engine::StoreTestPeer(*opened).key_index().live_object_count();
    SharedStore shared(std::move(opened), exclusive);
    // Declared after the shared store, so its threads are joined before the lock they use is
    // destroyed.
    Runtime rt(3);
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> overlap{false};
    // Twelve workers doing 40 rounds each can write at most 480 records, so keys from 1 in the
    // first round cannot meet keys from 100000 in the second.
    std::atomic<uint64_t> next_key{exclusive ? 100000u : 1u};
    std::atomic<uint64_t> commits{0};
    constexpr int kRounds = 40;

    auto check_read = [&](const Store& s) {
      // A reader announces itself before it looks for writers, and a writer does the same in
      // do_write. If the two overlap, whichever checks later sees the other, so the overlap is
      // recorded.
      readers++;
      if (writers.load() != 0) overlap = true;
      (void)engine::StoreTestPeer(s).key_index().live_object_count();
      readers--;
    };
    auto do_write = [&](Store& s) {
      writers++;
      // The count includes this writer, so anything but 1 means a second one is inside at the same
      // time.
      if (writers.load() != 1 || readers.load() != 0) overlap = true;
      const uint64_t n = next_key++;
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, testing::key_n(n), testing::memory_body(testing::plain_memory(n)));
      // Counts the commits that succeeded, not the attempts, because that is the number the live
      // objects are compared with at the end.
      if (StoreTestPeer(s).commit(std::move(group)).ok()) commits++;
      writers--;
    };

    std::atomic<int> tasks_left{8};
    for (int t = 0; t < 8; ++t) {
      asio::co_spawn(
          rt.ioc(),
          [&, t]() -> asio::awaitable<void> {
            // A fixed seed for each worker, 0 to 7 for tasks and 100 to 103 for threads, makes its
            // sequence of reads and writes the same on each run; about one in three is a write.
            // The interleaving still varies.
            std::mt19937 rng(t);
            for (int i = 0; i < kRounds; ++i) {
              if (rng() % 3 == 0) {
                // The guard lives in this branch alone, so the lock is given up before the next
                // round asks for it again.
                StoreWriteGuard g = co_await shared.lock_store(asio::use_awaitable);
                do_write(*g);
              } else {
                StoreReadGuard g = co_await shared.lock(asio::use_awaitable);
                check_read(*g);
              }
            }
            // Counted down after the last guard has gone, so zero means that no task holds the
            // lock or waits for it.
            tasks_left--;
          },
          asio::detached);
    }
    // These are plain threads without the runtime mark, so they may use the blocking calls, and
    // they compete with the tasks for the same lock.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(100 + t);
        for (int i = 0; i < kRounds; ++i) {
          if (rng() % 3 == 0) {
            HeldStoreGuard g = shared.blocking_write_as(HolderKind::watcher());
            do_write(*g);
          } else {
            StoreReadGuard g = shared.blocking_lock();
            check_read(*g);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // The tasks refer to locals of this loop body, so they must finish before it ends; joining the
    // plain threads says nothing about them.
    eventually([&] { return tasks_left.load() == 0; });
    EXPECT_FALSE(overlap);
    HeldStoreGuard g = shared.blocking_write_as(HolderKind::admin());
    // A lost commit makes the left side too small, and a write that took effect without reporting
    // success makes it too large.
    EXPECT_EQ(engine::StoreTestPeer(*g).key_index().live_object_count(), before + commits.load());
    testing::expect_indexes_agree(*g);
    // Takes the store back out of the shared wrapper, under the write hold, so the next round can
    // open on it. The guard is the last local declared, so it is released before the wrapper is
    // destroyed.
    opened = std::move(g.slot());
  }
}

}  // namespace
}  // namespace tq::engine
