// The account pages' one request to the local daemon: through the daemon's
// own MCP server (in this process, on the store's endpoint), through a peer
// that never answers, and for a store folder that is not there.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "account_pages/local_daemon_call.h"
#include "common/mcp_daemon.h"
#include "common/scoped_env.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;

// Makes the account pages' daemon request over a local endpoint and checks results and error
// texts. The fixture points the runtime and store variables at temporary folders, which is how a
// call without a folder argument finds its store. A daemon runs only in the test that asks for
// one; the others meet a missing listener, a missing folder or a silent peer.
class LocalDaemonCallTest : public ::testing::Test {
 protected:
  // The variables are already set when this body runs, as members are built first. Mode 0700 is
  // what the XDG specification demands of a runtime folder.
  LocalDaemonCallTest() {
    ::chmod(runtime_.path().c_str(), 0700);
    fs::create_directories(store_dir());
  }
  fs::path store_dir() const { return root_.path() / "store"; }
  fs::path canonical_store() const { return platform::canonical_path(store_dir()).value(); }

  std::unique_ptr<mcp::testing::SocketDaemon> daemon() const {
    mcp::testing::SocketDaemonOptions options;
    options.client_identity = true;
    options.store_folder = canonical_store();
    // The server runs inside this process, so the test program is itself the daemon's executable.
    options.daemon_exe = fs::read_symlink("/proc/self/exe");
    return std::make_unique<mcp::testing::SocketDaemon>(options);
  }

  tq::testing::TempDir root_{"tq-pages-call"};
  tq::testing::TempDir runtime_{"tq-pages-rt", tq::testing::socket_temp_directory()};
  // The two variables take their values from the folders above, so they must stay declared after
  // them.
  tq::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  tq::testing::ScopedEnv store_env_{"TAVELQUORN_DIR", store_dir().string()};
};

TEST_F(LocalDaemonCallTest, TheStoreFoldersDaemonAnswersTheMethod) {
  auto running = daemon();
  auto rotated = local_daemon_call("tavelquorn/client_token_rotate", Json(json_literal(R"json({"label":"cursor"})json")));
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_TRUE(rotated.value()["token"].is_string());
  auto listed = local_daemon_call("tavelquorn/clients_list", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The label made by the first call appears in the second, so both reached the same daemon.
  EXPECT_EQ(listed.value()["token_labels"], Json::array({"cursor"}));

  auto refused = local_daemon_call("tavelquorn/no_such_verb", std::nullopt);
  ASSERT_FALSE(refused.ok());
  // -32601 is JSON-RPC's code for an unknown method.
  EXPECT_EQ(refused.error(), "tavelquorn/no_such_verb failed: unknown method: tavelquorn/no_such_verb (error -32601)");
}

TEST_F(LocalDaemonCallTest, NobodyListeningAndNoStoreFolder) {
  auto nobody = local_daemon_call("tavelquorn/sync_status", std::nullopt);
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(nobody.error().starts_with("TavelQuorn isn't running (can't reach its daemon: ")) << nobody.error();

  const fs::path missing = root_.path() / "missing";
  // Replaces the fixture's store folder with one that is never created.
  tq::testing::ScopedEnv missing_env("TAVELQUORN_DIR", missing.string());
  auto answer = local_daemon_call("tavelquorn/sync_status", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().starts_with("TavelQuorn has not run yet (there is no store folder at " + missing.string() +
                                         ")"))
      << answer.error();
}

TEST_F(LocalDaemonCallTest, ADaemonThatNeverAnswersRunsOutTheLimit) {
  auto listener = platform::EndpointListener::listen(platform::store_endpoint_path(canonical_store()).value());
  ASSERT_TRUE(listener.ok());
  // Lives outside the thread so that the accepted connection stays open during the call; closing
  // it would end the wait before the limit.
  platform::UniqueFd held;
  std::thread accepter([&] {
    auto accepted = listener.value().accept();
    if (accepted.ok()) held = std::move(accepted).value();
  });
  auto answer =
      local_daemon_call_within(store_dir(), "tavelquorn/sync_status", std::nullopt, std::chrono::milliseconds(300));
  // accept returns once the call has connected, so the join comes after the call.
  accepter.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "TavelQuorn's background service didn't answer tavelquorn/sync_status in time. Quit TavelQuorn from the "
            "tray and start it again.");
}

TEST(DaemonCallLimit, LongOnlyForRestoreAndExport) {
  using std::chrono::seconds;
  // The plural name and the name without its prefix get the short limit, so only the full method
  // name earns 31 minutes.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"tavelquorn/restore_snapshot", seconds(1860)}, {"tavelquorn/export_encrypted", seconds(1860)},
      {"tavelquorn/sync_status", seconds(20)},        {"tavelquorn/sync_now", seconds(20)},
      {"tavelquorn/restore_snapshots", seconds(20)},  {"restore_snapshot", seconds(20)},
  };
  for (const auto& [method, limit] : cases) EXPECT_EQ(daemon_call_limit(method), limit) << method;
}

}  // namespace
}  // namespace tq::account_pages
