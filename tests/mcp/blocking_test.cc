// Work handed to the blocking pool from a connection's task: it runs on a
// pool thread, its value or its exception comes back, and the task resumes
// on its own strand, where the connection's state may be touched.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mcp/blocking.h"

namespace tq::mcp {
namespace {

namespace asio = boost::asio;

struct Observed {
  std::string value;
  std::string failure;
  bool work_on_caller_thread = true;
  bool resumed_on_strand = false;
};

asio::awaitable<Observed> hand_over(std::shared_ptr<asio::thread_pool> pool,
                                    asio::strand<asio::io_context::executor_type> strand, bool fail) {
  Observed seen;
  const std::thread::id caller = std::this_thread::get_id();
  auto work = [&]() -> std::string {
    seen.work_on_caller_thread = std::this_thread::get_id() == caller;
    if (fail) throw std::runtime_error("disk gone");
    return "done";
  };
  try {
    seen.value = co_await run_blocking(pool, work);
  } catch (const std::exception& e) {
    seen.failure = e.what();
  }
  seen.resumed_on_strand = strand.running_in_this_thread();
  co_return seen;
}

TEST(BlockingPool, WorkRunsOnThePoolAndTheTaskResumesOnItsStrand) {
  struct Case {
    const char* name;
    bool fail;
    const char* value;
    const char* failure;
  };
  const Case cases[] = {
      {"a value", false, "done", ""},
      {"an exception", true, "", "disk gone"},
  };
  auto pool = std::make_shared<asio::thread_pool>(2);
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  for (const Case& c : cases) {
    // Many at once on one strand, so that a resumption off the strand or a
    // lost completion would show.
    auto strand = asio::make_strand(io);
    std::vector<std::future<Observed>> calls;
    for (int i = 0; i < 64; ++i) calls.push_back(asio::co_spawn(strand, hand_over(pool, strand, c.fail), asio::use_future));
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
      const Observed seen = call.get();
      EXPECT_EQ(seen.value, c.value) << c.name;
      EXPECT_EQ(seen.failure, c.failure) << c.name;
      EXPECT_FALSE(seen.work_on_caller_thread) << c.name;
      EXPECT_TRUE(seen.resumed_on_strand) << c.name;
    }
  }
  guard.reset();
  for (auto& t : runners) t.join();
  pool->join();
}

}  // namespace
}  // namespace tq::mcp
