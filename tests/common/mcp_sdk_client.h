// The official MCP TypeScript SDK client as every test runs it: node
// running tests/common/mcp_sdk_driver.cjs, with the SDK that
// scripts/install-npm-peer (run by the project's setup) keeps in a cache
// folder outside the clone for tests/mcp/client. The driver reaches the
// server either through the bridge program an AI client's configuration
// names or straight through the daemon's socket as one of the system's own
// programs; the test hands it one step at a time and reads each answer
// before the next (see the script for the steps and answers). Each client
// is a real node process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_contents.h"
#include "common/npm_peer.h"
#include "common/run_program.h"
#include "platform/child_process.h"
#include "platform/read_capped.h"

namespace tq::testing {

// Answers keep the members in the order the server wrote them.
using SdkJson = nlohmann::ordered_json;

// The SDK's node_modules folder, or none when the client is not installed.
inline std::optional<std::filesystem::path> mcp_sdk_modules() { return installed_npm_peer("tests/mcp/client"); }

inline constexpr const char* kSdkMissing =
    "the MCP SDK test client is not installed; run scripts/install-npm-peer tests/mcp/client (scripts/setup does)";

// The node program on PATH, links resolved (a daemon placed beside it sees
// it as one of the system's programs); empty when there is none.
inline std::filesystem::path node_program() {
  const ProgramRun which = run_program("/bin/sh", {"-c", "command -v node"});
  std::string path = which.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return which.success && !ec ? resolved : std::filesystem::path();
}

// Where the driver connects: through the build's tavelquorn_stdio, or to a
// daemon socket directly.
inline std::vector<std::string> through_bridge() {
  return {(std::filesystem::path(TQ_BIN_DIR) / "tavelquorn_stdio").string()};
}
inline std::vector<std::string> to_socket(const std::filesystem::path& socket) { return {"--socket", socket.string()}; }

// The driver's environment entry that makes it start the bridge as an AI
// client starts the servers of its configuration: with the SDK's default
// variables taken from the driver's own environment, and the entry's `env`
// ("NAME=value" each), nothing else.
inline std::string sdk_default_environment(const std::vector<std::string>& entry_env = {}) {
  nlohmann::json own = nlohmann::json::object();
  for (const std::string& entry : entry_env) {
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) own[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return "TQ_SDK_ENTRY_ENV=" + own.dump();
}

// The command and the `env` ("NAME=value" each) of this system's entry in
// a client's JSON file; an empty command when it holds none.
struct ClientEntry {
  std::string command;
  std::vector<std::string> env;
};
inline ClientEntry entry_in(const std::filesystem::path& config) {
  const nlohmann::json document = nlohmann::json::parse(file_text(config), nullptr, false);
  ClientEntry entry;
  if (document.is_discarded() || !document.contains("mcpServers")) return entry;
  const nlohmann::json& server = document["mcpServers"]["tavelquorn"];
  entry.command = server.value("command", "");
  if (server.contains("env")) {
    for (const auto& [name, value] : server["env"].items()) entry.env.push_back(name + "=" + value.get<std::string>());
  }
  return entry;
}

// One driver process. The first answer line (`connection()`) says the
// session is up; `step` sends one step and waits for its answer.
class SdkClient {
 public:
  // `env`: the child's whole environment ("NAME=value"), to which NODE_PATH
  // (and PATH when it has none) is added; none: this process's. `node`: the
  // node program to run (a link to it placed beside the daemon makes the
  // client one of the system's programs).
  SdkClient(const std::vector<std::string>& target, std::optional<std::vector<std::string>> env,
            const std::filesystem::path& modules, const std::filesystem::path& node = node_program()) {
    platform::ignore_sigpipe();
    if (!env) {
      env.emplace();
      for (char** e = environ; *e != nullptr; ++e) env->emplace_back(*e);
    }
    env->push_back("NODE_PATH=" + modules.string());
    bool has_path = false;
    for (const std::string& entry : *env) has_path = has_path || entry.rfind("PATH=", 0) == 0;
    if (!has_path) env->push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    platform::SpawnOptions spawn;
    spawn.program = node;
    spawn.args = {std::string(TQ_SOURCE_DIR) + "/tests/common/mcp_sdk_driver.cjs"};
    spawn.args.insert(spawn.args.end(), target.begin(), target.end());
    spawn.env = std::move(env);
    spawn.stdin_redirect = platform::StdioRedirect::pipe();
    spawn.stdout_redirect = platform::StdioRedirect::pipe();
    spawn.stderr_redirect = platform::StdioRedirect::pipe();
    auto started = platform::spawn_process(spawn);
    if (!started.ok()) {
      err_ = "node did not start: " + started.error().message;
      return;
    }
    child_.emplace(std::move(started).value());
    err_reader_ = std::thread([this, fd = std::move(child_->stderr_pipe())] {
      auto read = platform::read_capped(fd, 16u << 20);
      if (read.ok()) err_ = std::move(read->data);
    });
    if (auto first = read_line(); first && first->contains("connected")) connection_ = (*first)["connected"];
  }
  ~SdkClient() { finish(); }
  SdkClient(const SdkClient&) = delete;
  SdkClient& operator=(const SdkClient&) = delete;

  bool connected() const { return !connection_.is_null(); }
  // {server, instructions_bytes, capabilities}; null when never connected.
  const SdkJson& connection() const { return connection_; }

  // The answer of `step` ({"step", "ok", "result" or "error", ...}); null
  // when the driver ended or said nothing for a minute.
  SdkJson step(const SdkJson& step) {
    if (!child_ || !child_->stdin_pipe().valid()) return nullptr;
    const std::string line = step.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(child_->stdin_pipe().get(), line.data() + written, line.size() - written);
      if (n <= 0) return nullptr;
      written += static_cast<size_t>(n);
    }
    std::optional<SdkJson> answer = read_line();
    return answer ? *answer : SdkJson();
  }

  // Ends the input and waits for the driver to close its session (a stuck
  // one is killed after ten seconds); whether it ended well.
  bool finish() {
    if (!child_) return false;
    if (!finished_) {
      finished_ = true;
      child_->stdin_pipe().reset();
      auto status = child_->wait_for(std::chrono::seconds(10));
      if (!status.ok() || !status.value()) {
        (void)child_->kill();
        (void)child_->wait();
      } else {
        success_ = status.value()->success();
      }
      if (err_reader_.joinable()) err_reader_.join();
    }
    return success_;
  }
  // What the driver wrote on standard error; complete after finish().
  const std::string& err() const { return err_; }
  // Every answer line read so far, the connection line first.
  const std::vector<SdkJson>& lines() const { return lines_; }

 private:
  std::optional<SdkJson> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        SdkJson parsed = SdkJson::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (parsed.is_discarded()) continue;
        lines_.push_back(parsed);
        return parsed;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::optional<platform::ChildProcess> child_;
  std::thread err_reader_;
  std::string err_;
  std::string buffer_;
  std::vector<SdkJson> lines_;
  SdkJson connection_;
  bool finished_ = false;
  bool success_ = false;
};

struct SdkRun {
  bool success = false;
  // Each answer line, the connection line first.
  std::vector<SdkJson> lines;
  std::string err;

  // The answer of step `i`, or null when it never came.
  SdkJson step(size_t i) const {
    for (const auto& l : lines)
      if (l.contains("step") && l["step"] == i) return l;
    return nullptr;
  }
};

// All of `steps` in one session, each answered before the next is sent.
inline SdkRun run_sdk_steps(const std::vector<std::string>& target, const SdkJson& steps,
                            std::optional<std::vector<std::string>> env, const std::filesystem::path& modules,
                            const std::filesystem::path& node = node_program()) {
  SdkClient client(target, std::move(env), modules, node);
  if (client.connected()) {
    for (const SdkJson& step : steps)
      if (client.step(step).is_null()) break;
  }
  SdkRun run;
  run.success = client.finish() && client.connected();
  run.lines = client.lines();
  run.err = client.err();
  return run;
}

}  // namespace tq::testing
