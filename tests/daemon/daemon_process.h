// The real daemon program in a sandbox of its own: a data folder, a private
// runtime folder, home and XDG folders that hold nothing of the user's, and
// an "installation" folder of hard links to the built programs, so that a
// helper program can stand beside the daemon as one of its own. Starts the
// daemon with a chosen environment, reads its standard error as it goes,
// and waits for its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/lingering_processes.h"
#include "common/temp_dir.h"
#include "daemon_test_util.h"
#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::daemon::testing {

inline std::string tiny_embed_model() { return std::string(TQ_TEST_MODELS_DIR) + "/tiny-embed.gguf"; }

class DaemonSandbox {
 public:
  DaemonSandbox() {
    ::chmod(runtime_.path().c_str(), 0700);
    for (const char* folder : {"home", "xdg-data", "xdg-config", "tavelquorn"}) fs::create_directories(root_ / folder);
    link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_daemon");
    link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_model_worker");
    env_ = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "xdg-data").string()},
        {"XDG_CONFIG_HOME", (root_ / "xdg-config").string()},
        {"XDG_RUNTIME_DIR", runtime_.path().string()},
        {"TAVELQUORN_DIR", data_dir().string()},
        {"TAVELQUORN_MODEL_PATH", tiny_embed_model()},
        {"TAVELQUORN_DIAGNOSTICS", "1"},
        {"TAVELQUORN_DAILY_BACKUP", "0"},
        // One embedding thread: llama.cpp's threads meet at a barrier for
        // every layer, and on a machine busy with other tests a pass over
        // two small notes then takes a minute instead of a second.
        {"TAVELQUORN_EMBED_THREADS", "1"},
    };
    // A sanitizer run's options reach the daemon and its worker too, so their
    // reports land where the run collects them (log_path) and its limits hold;
    // so does the test programs' priority of background work
    // (common/process_settings.cc), without which a daemon's watcher and
    // document embedder get no CPU while every core is busy.
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "OMP_THREAD_LIMIT", "TAVELQUORN_BACKGROUND_PRIORITY"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }

  // A daemon the product started for the test (the stdio bridge or the
  // admin tool brings one up) is stopped with the sandbox, also when the
  // test failed before it could stop it, so it never outlives its folder.
  ~DaemonSandbox() { (void)tq::testing::end_processes_naming({root_.path(), runtime_.path()}); }
  DaemonSandbox(const DaemonSandbox&) = delete;
  DaemonSandbox& operator=(const DaemonSandbox&) = delete;

  fs::path root() const { return root_.path(); }
  fs::path data_dir() const { return root_ / "data"; }
  // The home folder, the data folder an entry without TAVELQUORN_DIR leads
  // to in this environment, and where scripts/install puts the programs.
  fs::path home() const { return root_ / "home"; }
  fs::path default_data_dir() const { return root_ / "xdg-data" / "TavelQuorn" / "data"; }
  fs::path installed_dir() const { return home() / ".local/lib/tavelquorn"; }
  fs::path runtime_base() const { return runtime_.path(); }
  // Named as an installation is, so entries naming its programs count as
  // this system's own.
  fs::path install_dir() const { return root_ / "tavelquorn"; }
  fs::path daemon_program() const { return install_dir() / "tavelquorn_daemon"; }
  std::map<std::string, std::string>& env() { return env_; }

  // The program under the installation folder (a hard link: no copy).
  fs::path link_program(const fs::path& program, std::string name = {}) {
    const fs::path target = install_dir() / (name.empty() ? program.filename().string() : name);
    std::error_code ec;
    if (fs::exists(target)) return target;
    fs::create_hard_link(program, target, ec);
    if (ec) fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    return target;
  }

  std::vector<std::string> env_list() const {
    std::vector<std::string> list;
    for (const auto& [name, value] : env_) list.push_back(name + "=" + value);
    return list;
  }

 private:
  tq::testing::TempDir root_{"tq-daemon-run"};
  tq::testing::TempDir runtime_{"tq-rt", tq::testing::socket_temp_directory()};
  std::map<std::string, std::string> env_;
};

// What a daemon started without XDG_RUNTIME_DIR leaves for this store in
// the machine's folders (the login session's runtime folder of this user
// where there is one, else the shared temporary folder): removed with the
// test, and the session folder's own folder of the system too when nothing
// else is in it.
class SessionlessRuntimeCleanup {
 public:
  void remember(const fs::path& canonical_store) { store_ = canonical_store; }
  ~SessionlessRuntimeCleanup() {
    if (store_.empty()) return;
    const std::string uid = platform::current_user_id_text();
    const fs::path session = platform::login_runtime_root() / uid;
    for (const fs::path& base : {session, fs::path("/tmp") / ("tavelquorn-" + uid)}) {
      std::error_code ec;
      const fs::path socket = platform::endpoint_path(base, uid, store_.string());
      fs::remove(socket, ec);
      fs::remove(socket.string() + ".lock", ec);
      fs::remove_all(platform::store_runtime_dir(base, store_.string()), ec);
      if (base == session) fs::remove(base / "tavelquorn", ec);
    }
  }

 private:
  fs::path store_;
};

class DaemonProcess {
 public:
  DaemonProcess(DaemonSandbox& sandbox, std::vector<std::string> args = {}) {
    static int runs = 0;
    stderr_path_ = sandbox.root() / ("daemon-" + std::to_string(++runs) + ".stderr");
    stdout_path_ = sandbox.root() / ("daemon-" + std::to_string(runs) + ".stdout");
    platform::SpawnOptions options;
    options.program = sandbox.daemon_program();
    options.args = std::move(args);
    options.env = sandbox.env_list();
    options.stdin_redirect = platform::StdioRedirect::null();
    options.stdout_redirect = platform::StdioRedirect::to_file(stdout_path_);
    options.stderr_redirect = platform::StdioRedirect::to_file(stderr_path_);
    auto spawned = platform::spawn_process(options);
    if (!spawned.ok()) {
      ADD_FAILURE() << spawned.error().message;
      return;
    }
    child_.emplace(std::move(spawned).value());
  }
  ~DaemonProcess() {
    if (child_ && !status_) (void)child_->terminate(std::chrono::seconds(30));
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string error_output() const { return file_text(stderr_path_); }
  std::string output() const { return file_text(stdout_path_); }
  bool said(std::string_view text) const { return error_output().find(text) != std::string::npos; }

  // Waits until standard error holds `text`, or the daemon ended.
  ::testing::AssertionResult wait_for(std::string_view text,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (said(text)) return ::testing::AssertionSuccess();
      if (child_ && !status_) {
        auto ended = child_->try_wait();
        if (ended.ok() && ended.value()) status_ = *ended.value();
      }
      if (status_ && !said(text))
        return ::testing::AssertionFailure() << "the daemon ended (" << status_->describe() << ") without saying \""
                                             << text << "\"; it said:\n"
                                             << error_output();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "no \"" << text << "\" in time; it said:\n" << error_output();
  }
  ::testing::AssertionResult wait_until_listening() { return wait_for("listening on "); }

  void signal(int number) {
    if (child_) (void)child_->send_signal(number);
  }
  // The exit status, waiting at most `limit`.
  std::optional<platform::ExitStatus> wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (status_) return status_;
    if (!child_) return std::nullopt;
    auto ended = child_->wait_for(limit);
    if (ended.ok() && ended.value()) status_ = *ended.value();
    return status_;
  }

 private:
  fs::path stderr_path_;
  fs::path stdout_path_;
  std::optional<platform::ChildProcess> child_;
  std::optional<platform::ExitStatus> status_;
};

// The daemon test program doubles as a raw client of the daemon: run with
// these two variables set, it sends the requests (one per line) to the
// endpoint, prints every line that comes back until each request with an id
// has its answer (or the daemon's side is gone), and exits before the tests
// would start: 0 when every answer came, 4 when the connection ended first.
inline constexpr char kClientSocket[] = "TQ_DAEMON_TEST_CLIENT_SOCKET";
inline constexpr char kClientRequests[] = "TQ_DAEMON_TEST_CLIENT_REQUESTS";

// The client mode of every test program that includes this header (see
// kClientSocket): decided before main, so a program started as a client
// never runs its tests.
inline const bool kClientMode = [] {
  const char* socket_path = std::getenv(kClientSocket);
  const char* requests = std::getenv(kClientRequests);
  if (!socket_path || !requests) return false;
  ::alarm(60);
  auto fd = platform::connect_endpoint(socket_path);
  if (!fd.ok()) {
    std::fprintf(stderr, "connect: %s\n", fd.error().message.c_str());
    std::_Exit(2);
  }
  const std::string text = std::string(requests) + "\n";
  if (::send(fd.value().get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    std::_Exit(3);
  // A request wants an answer when it carries an id of its own; an "id"
  // among a tool's arguments does not count.
  size_t answers_wanted = 0;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    const auto request = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (request.is_object() && request.contains("id")) ++answers_wanted;
  }
  std::string pending;
  char buffer[4096];
  size_t answers = 0;
  while (answers < answers_wanted) {
    const ssize_t n = ::read(fd.value().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);  // a test may watch the answers come in
      const auto answer = nlohmann::json::parse(line, nullptr, false);
      if (answer.is_object() && answer.contains("id") && (answer.contains("result") || answer.contains("error")))
        ++answers;
    }
  }
  std::fflush(stdout);
  std::_Exit(answers == answers_wanted ? 0 : 4);
}();

inline std::string initialize_request(int id, std::string_view client_name = "tavelquorn-internal") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":")" +
         std::string(client_name) + R"(","version":"1"}}})";
}

inline std::string tool_call(int id, std::string_view tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

inline fs::path endpoint_of(const DaemonSandbox& sandbox) {
  return platform::endpoint_path(sandbox.runtime_base(), platform::current_user_id_text(),
                                 platform::canonical_path(sandbox.data_dir()).value().string());
}

inline fs::path runtime_dir_of(const DaemonSandbox& sandbox) {
  return platform::store_runtime_dir(sandbox.runtime_base(),
                                     platform::canonical_path(sandbox.data_dir()).value().string());
}

// Starts this program as a client from beside the daemon (as one of the
// installation's own programs), its output going to `out`.
inline std::optional<platform::ChildProcess> start_client(DaemonSandbox& sandbox,
                                                          const std::vector<std::string>& requests,
                                                          const fs::path& out) {
  const fs::path client = sandbox.link_program(fs::read_symlink("/proc/self/exe"), "tq_admin_helper");
  std::string joined;
  for (const std::string& r : requests) joined += (joined.empty() ? "" : "\n") + r;
  platform::SpawnOptions options;
  options.program = client;
  options.env = std::vector<std::string>{std::string(kClientSocket) + "=" + endpoint_of(sandbox).string(),
                                         std::string(kClientRequests) + "=" + joined};
  options.stdout_redirect = platform::StdioRedirect::to_file(out);
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  if (!child.ok()) return std::nullopt;
  return std::move(child).value();
}

// One client session with a single tool call; the call's structured result,
// or null (with a test failure) when the call failed or got no answer.
inline nlohmann::json call_tool(DaemonSandbox& sandbox, std::string_view tool,
                                const nlohmann::json& arguments = nlohmann::json::object()) {
  static int calls = 0;
  const fs::path out = sandbox.root() / ("client-" + std::to_string(++calls) + ".out");
  auto child = start_client(sandbox,
                            {initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             tool_call(2, tool, arguments)},
                            out);
  if (!child) return nullptr;
  // A client that does not end by itself waited for an answer that never
  // comes, until its alarm.
  const auto ended = child->wait();
  EXPECT_TRUE(ended.ok() && ended->success()) << tool << ": the client "
                                              << (ended.ok() ? ended->describe() : ended.error().message);
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_object() || answer.value("id", 0) != 2) continue;
    const nlohmann::json result = answer.value("result", nlohmann::json::object());
    if (result.value("isError", false)) {
      ADD_FAILURE() << tool << " failed: " << line;
      return nullptr;
    }
    return result.value("structuredContent", nlohmann::json());
  }
  ADD_FAILURE() << tool << ": no answer";
  return nullptr;
}

// Asks until `done` holds for the answer, at most `attempts` times, a fifth
// of a second apart; the last answer either way.
inline nlohmann::json call_tool_until(DaemonSandbox& sandbox, std::string_view tool, const nlohmann::json& arguments,
                                      const std::function<bool(const nlohmann::json&)>& done, int attempts = 300) {
  nlohmann::json answer;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    answer = call_tool(sandbox, tool, arguments);
    if (!answer.is_null() && done(answer)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << tool << " never gave the expected answer; last: " << answer.dump();
  return answer;
}

}  // namespace tq::daemon::testing
