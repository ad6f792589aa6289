// The official MCP TypeScript SDK client as a test drives it: a node
// process (sdk_driver.cjs) connected to the daemon through the installed
// bridge program tavelquorn_stdio, exactly as an AI client's configuration
// starts it, taking one tool call per line and answering each with the
// structured result (checked against the tool's output schema with Ajv) or
// the error object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/rpc.h"

extern char** environ;

namespace tq::handlers::testing {

namespace fs = std::filesystem;
using mcp::Json;

// Where the test peers from npm are: the SDK client and the Ajv validator.
inline fs::path sdk_modules() { return fs::path(TQ_SOURCE_DIR) / "tests/mcp/client/node_modules"; }
inline fs::path ajv_modules() { return fs::path(TQ_SOURCE_DIR) / "tests/catalogue/validator/node_modules"; }
inline bool sdk_installed() {
  return fs::exists(sdk_modules() / "@modelcontextprotocol/sdk") && fs::exists(ajv_modules() / "ajv");
}

class SdkSession {
 public:
  // Starts the client with the bridge finding the daemon of `store_dir`
  // under the runtime folder `runtime_dir`; waits until it has listed the
  // tools (the names are in tools()).
  SdkSession(const fs::path& runtime_dir, const fs::path& store_dir, std::vector<std::string> extra_env = {}) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    env.push_back("TAVELQUORN_DIR=" + store_dir.string());
    env.push_back("NODE_PATH=" + sdk_modules().string() + ":" + ajv_modules().string());
    for (std::string& e : extra_env) env.push_back(std::move(e));
    const std::string script = (fs::path(TQ_SOURCE_DIR) / "tests/handlers/sdk_driver.cjs").string();
    const std::string bridge = (fs::path(TQ_BIN_DIR) / "tavelquorn_stdio").string();
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(bridge.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    if (auto ready = read_json(std::chrono::seconds(60)); ready && ready->value("ready", false)) {
      for (const Json& name : (*ready)["tools"]) tools_.push_back(name.get<std::string>());
      ready_ = true;
    }
  }
  ~SdkSession() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // The client closes once its input ends; a stuck one is stopped.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(10'000);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  SdkSession(const SdkSession&) = delete;
  SdkSession& operator=(const SdkSession&) = delete;

  bool ready() const { return ready_; }
  const std::vector<std::string>& tools() const { return tools_; }

  // One call: {"result": ..., "schema_errors": ...} or {"error": {...}};
  // null when the client did not answer.
  Json call(const std::string& tool, Json arguments = Json::object()) {
    const int id = ++next_id_;
    const std::string line = Json{{"id", id}, {"tool", tool}, {"arguments", std::move(arguments)}}.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(in_, line.data() + written, line.size() - written);
      if (n <= 0) return Json();
      written += static_cast<size_t>(n);
    }
    auto answer = read_json(std::chrono::seconds(60));
    return answer ? *answer : Json();
  }

 private:
  std::optional<Json> read_json(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ready_ = false;
  int next_id_ = 0;
  std::vector<std::string> tools_;
  std::string buffer_;
};

}  // namespace tq::handlers::testing
