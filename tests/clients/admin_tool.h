// The admin tool as its tests run it: the built program linked into a
// sandboxed installation beside the real daemon, run on a temporary store
// with the sandbox's home and configuration folders, its exit code and
// both streams kept; a stand-in daemon for the answers a real one cannot
// be made to give; and the fixture with a real daemon already listening.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "common/file_contents.h"
#include "daemon_client/mcp_session.h"
#include "daemon_process.h"
#include "mcp/preamble.h"
#include "platform/child_process.h"
#include "platform/local_endpoint.h"
#include "tool_run.h"

namespace tq::client_config::testing {

using daemon_client::Json;
using daemon_client::McpSession;

namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using Clock = std::chrono::steady_clock;

using tq::testing::file_text;

struct AdminRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

class AdminToolTest : public ::testing::Test {
 protected:
  AdminToolTest() { admin_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin"); }

  // From `cwd` when one is given (through env -C: the spawner has no
  // working-folder option).
  AdminRun admin(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
    static int runs = 0;
    const fs::path out = sandbox_.root() / ("admin-" + std::to_string(++runs) + ".out");
    const fs::path err = sandbox_.root() / ("admin-" + std::to_string(runs) + ".err");
    platform::SpawnOptions options;
    options.program = admin_;
    options.args = std::move(args);
    if (cwd) {
      options.args.insert(options.args.begin(), {"-C", cwd->string(), admin_.string()});
      options.program = "/usr/bin/env";
    }
    options.env = sandbox_.env_list();
    options.stdin_redirect = platform::StdioRedirect::null();
    options.stdout_redirect = platform::StdioRedirect::to_file(out);
    options.stderr_redirect = platform::StdioRedirect::to_file(err);
    const auto started = Clock::now();
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok());
    AdminRun run;
    if (!child.ok()) return run;
    auto status = child.value().wait_for(std::chrono::seconds(120));
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (status.ok() && status.value() && status.value()->kind == platform::ExitStatus::Kind::kExited) {
      run.exit_code = status.value()->code;
    }
    run.out = file_text(out);
    run.err = file_text(err);
    return run;
  }
  AdminRun admin_on_store(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
    args.push_back("--store-dir");
    args.push_back(sandbox_.data_dir().string());
    return admin(std::move(args), cwd);
  }

  // The stand-in daemon on the store's socket, reporting `store_reported`
  // and answering recall with the hits in hits.json.
  std::optional<platform::ChildProcess> start_standin(const fs::path& store_reported) {
    if (!fs::exists(sandbox_.root() / "hits.json")) std::ofstream(sandbox_.root() / "hits.json") << "[]";
    return start_on_socket("recall_standin.py", {store_reported.string(), (sandbox_.root() / "hits.json").string(),
                                                 (sandbox_.root() / "seen.json").string()});
  }
  // The export's stand-in, answering from `answers` (see export_standin.py).
  std::optional<platform::ChildProcess> start_export_standin(const nlohmann::json& answers) {
    std::ofstream(sandbox_.root() / "answers.json") << answers.dump();
    return start_on_socket("export_standin.py",
                           {platform::canonical_path(sandbox_.data_dir()).value().string(),
                            (sandbox_.root() / "answers.json").string()});
  }
  // One of the tests' stand-in daemons on the store's socket, once it says
  // it is ready; its arguments follow the socket's path.
  std::optional<platform::ChildProcess> start_on_socket(const std::string& script, std::vector<std::string> args) {
    const fs::path endpoint = daemon::testing::endpoint_of(sandbox_);
    fs::create_directories(endpoint.parent_path());
    ::chmod(endpoint.parent_path().c_str(), 0700);
    ::chmod(endpoint.parent_path().parent_path().c_str(), 0700);
    args.insert(args.begin(), endpoint.string());
    return testing::start_standin(script, std::move(args));
  }

  DaemonSandbox sandbox_;
  fs::path admin_;
};

class AdminToolWithDaemonTest : public AdminToolTest {
 protected:
  AdminToolWithDaemonTest() {
    fs::create_directories(sandbox_.data_dir());
    daemon_.emplace(sandbox_);
    EXPECT_TRUE(daemon_->wait_until_listening());
  }
  std::optional<DaemonProcess> daemon_;
};

// A client session of this test program on the sandbox daemon, presenting
// `token` in its preamble when one is given, as tavelquorn_stdio does.
inline Result<McpSession, std::string> open_test_client(const DaemonSandbox& sandbox, const std::string& name,
                                                        const std::optional<std::string>& token = std::nullopt) {
  auto connection = platform::connect_endpoint(daemon::testing::endpoint_of(sandbox));
  if (!connection.ok()) return make_err(connection.error().message);
  if (token && !base::write_all(connection.value().get(), mcp::local_preamble_line(std::nullopt, token, std::nullopt) + "\n")) {
    return make_err(std::string("the preamble could not be sent"));
  }
  auto session = McpSession::open(std::move(connection).value(), name, Clock::now() + std::chrono::seconds(60));
  if (!session.ok()) return make_err(session.error().message);
  return std::move(session).value();
}

// One tool call's structured result; null (with a test failure) otherwise.
inline Json call_test_tool(McpSession& session, const std::string& tool, const Json& arguments) {
  auto answer = session.request("tools/call", Json{{"name", tool}, {"arguments", arguments}},
                                Clock::now() + std::chrono::seconds(60));
  if (!answer.ok()) {
    ADD_FAILURE() << tool << ": " << answer.error().message;
    return nullptr;
  }
  if (answer.value().value("isError", false)) {
    ADD_FAILURE() << tool << " failed: " << answer.value().dump();
    return nullptr;
  }
  return answer.value().value("structuredContent", Json());
}

}  // namespace tq::client_config::testing
