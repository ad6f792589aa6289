// The console programs under test as a person runs them: a built program
// started from the sandboxed installation with the sandbox's environment,
// its output collected in files beside the sandbox; and the stand-in
// daemon of the maintenance tools (maintenance_standin.py) on a socket.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "platform/child_process.h"

namespace tq::client_config::testing {

struct ToolRun {
  int exit_code = -1;  // -1 unless the program exited by itself in time
  std::string out;
  std::string err;
};

inline std::string tool_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `program` with `args` and the whole environment `env`, its output in files
// of `scratch`; one still running after `limit` is ended.
inline ToolRun run_tool_with(const std::filesystem::path& scratch, const std::vector<std::string>& env,
                             const std::filesystem::path& program, std::vector<std::string> args,
                             std::chrono::seconds limit = std::chrono::seconds(180)) {
  static int runs = 0;
  const std::string stem = program.filename().string() + "-" + std::to_string(++runs);
  const std::filesystem::path out = scratch / (stem + ".out");
  const std::filesystem::path err = scratch / (stem + ".err");
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = env;
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::to_file(out);
  options.stderr_redirect = platform::StdioRedirect::to_file(err);
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok());
  ToolRun result;
  if (!child.ok()) return result;
  auto status = child.value().wait_for(limit);
  if (status.ok() && status.value() && status.value()->kind == platform::ExitStatus::Kind::kExited) {
    result.exit_code = status.value()->code;
  } else if (status.ok() && !status.value()) {
    (void)child.value().terminate(std::chrono::seconds(10));
  }
  result.out = tool_file_text(out);
  result.err = tool_file_text(err);
  return result;
}

inline ToolRun run_tool(const daemon::testing::DaemonSandbox& sandbox, const std::filesystem::path& program,
                        std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(180)) {
  return run_tool_with(sandbox.root(), sandbox.env_list(), program, std::move(args), limit);
}

// One of the tests' Python stand-ins from this folder, once it has said it is
// ready (five bytes on its standard output); none (with a test failure) when
// it did not start.
inline std::optional<platform::ChildProcess> start_standin(const std::string& script, std::vector<std::string> args) {
  // Debian's own interpreter, as the other stand-ins run: the script's
  // `env python3` may first meet a version manager's shim on PATH, which
  // cost each start some 0.2 s of CPU before the script ran.
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = std::move(args);
  options.args.insert(options.args.begin(), (std::filesystem::path(TQ_CLIENTS_TEST_DIR) / script).string());
  options.stdout_redirect = platform::StdioRedirect::pipe();
  auto standin = platform::spawn_process(options);
  EXPECT_TRUE(standin.ok());
  if (!standin.ok()) return std::nullopt;
  char ready[6] = {};
  EXPECT_EQ(::read(standin.value().stdout_pipe().get(), ready, 5), 5);
  return std::move(standin).value();
}

// The stand-in listening on `endpoint` in `mode`, reporting `store`, noting
// what it served in `log`.
inline std::optional<platform::ChildProcess> start_maintenance_standin(const std::filesystem::path& endpoint,
                                                                       const std::string& mode,
                                                                       const std::filesystem::path& store,
                                                                       const std::filesystem::path& log) {
  return start_standin("maintenance_standin.py", {endpoint.string(), mode, store.string(), log.string()});
}

}  // namespace tq::client_config::testing
