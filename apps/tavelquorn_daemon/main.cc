// tavelquorn_daemon: the one long-lived program per store. Its only arguments
// are -V / --version and -h / --help; everything else comes from TAVELQUORN_
// environment settings. Exit codes: 0 for those answers and every orderly end, 1
// when start-up failed (the reason on standard error after "Error: "), 2 for
// any other argument (the usage and the argument on standard error, nothing
// started: a setting typed as an option would otherwise be dropped in
// silence), 101 when the runtime could not be built or a fault ended the
// daemon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "accept_loop.h"
#include "base/text.h"
#include "base/usage_refusal.h"
#include "base/version.h"
#include "engine/shared_store.h"
#include "mcp/server.h"
#include "models/thread_wait_policy.h"
#include "platform/child_process.h"
#include "platform/usable_cores.h"
#include "startup.h"

namespace {

namespace asio = boost::asio;

// Every call in flight may wait for the store or a model on a thread of its
// own (16 on each of at most 32 connections), with room beside them for the
// background tasks and the usage rows, so that no call queues behind calls
// that are themselves waiting.
constexpr unsigned kBlockingThreads =
    static_cast<unsigned>(tq::daemon_app::kConnectionCap * tq::mcp::kCallPermits) + 64;

constexpr char kUsage[] =
    "Usage: tavelquorn_daemon [--version]\n"
    "\n"
    "The one long-lived TavelQuorn program of a store folder: it holds the store and serves the AI clients on its "
    "local socket until it is stopped. The AI clients' tavelquorn_stdio starts it when none runs, so it is seldom "
    "started by hand. Its settings come from the environment: TAVELQUORN_DIR (the store folder) and "
    "TAVELQUORN_MODEL_PATH (the embedding model) among them. Stop it with tavelquorn_uninstall --stop-daemon-only.\n";

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("tavelquorn_daemon %s\n", tq::kProductVersion);
    return 0;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2) return tq::base::refuse_usage(std::cerr, kUsage, tq::base::unrecognized_argument(argv[1]),
                                              tq::base::kUsageExitCode);
  // Before any thread or descriptor exists. A failed restart leaves the
  // daemon working, only with spinning model threads.
  (void)tq::models::start_with_short_thread_spins(argv);
  tq::platform::ignore_sigpipe();

  const auto workers = static_cast<unsigned>(tq::platform::usable_cores());
  asio::io_context runtime(static_cast<int>(workers));
  auto keep_running = asio::make_work_guard(runtime);
  std::shared_ptr<asio::thread_pool> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([&runtime] {
        tq::engine::AsyncRuntimeThread mark;
        runtime.run();
      }).detach();
    }
    pool = std::make_shared<asio::thread_pool>(kBlockingThreads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    end_process(101);
  }

  auto started = tq::daemon_app::start_daemon(runtime, pool);
  if (!started.ok()) {
    const std::string line = "Error: " + tq::base::debug_quoted(started.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_process(1);
  }

  // The accept loop has the main thread to itself; its blocking steps stall
  // nothing but the loop.
  asio::io_context loop_io(1);
  asio::co_spawn(loop_io, tq::daemon_app::run_accept_loop(*started.value()), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  loop_io.run();
  end_process(0);
}
