// The daemon program as its users meet it: started, refused, stopped and
// killed for real, on the tiny generated embedding model.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/bench_store.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "common/small_tmpfs.h"
#include "daemon_process.h"
#include "models/llama_backend.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/process_handle.h"
#include "platform/store_naming.h"
#include "records/daemon_state.h"
#include "local_state/housekeeping_files.h"
#include "local_state/run_state_file.h"
#include "records/run_state.h"
#include "store/checkpoint.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using testing::DaemonProcess;
using testing::DaemonSandbox;
using testing::file_text;

using testing::endpoint_of;
using testing::initialize_request;

class DaemonProgram : public ::testing::Test {
 protected:
  fs::path endpoint() const { return endpoint_of(sandbox_); }
  fs::path runtime_dir() const { return testing::runtime_dir_of(sandbox_); }

  // Runs this program as a client from beside the daemon; its output lines.
  std::vector<std::string> run_client(const std::vector<std::string>& requests) {
    const fs::path out = sandbox_.root() / "client.out";
    auto child = testing::start_client(sandbox_, requests, out);
    if (!child) return {};
    auto status = child->wait();
    EXPECT_TRUE(status.ok() && status.value().success()) << (status.ok() ? status.value().describe() : "");
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the daemon answers on its endpoint: only then does its
  // accept loop run (a signal before that ends it through the early guard).
  void wait_until_serving(DaemonProcess& daemon) {
    ASSERT_TRUE(daemon.wait_until_listening());
    const std::vector<std::string> answers =
        run_client({initialize_request(1), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
    ASSERT_EQ(answers.size(), 2u);
  }

  // Memories written before the daemon starts, more than 1 MiB of them and
  // no checkpoint after them, so that an orderly stop owes one.
  void write_memories_without_checkpoint() {
    auto digest = models::model_file_sha256(testing::tiny_embed_model());
    ASSERT_TRUE(digest.ok());
    bench::LogStorePlan plan;
    std::copy_n(digest.value().begin(), plan.model.size(), plan.model.begin());
    plan.width = 64;
    plan.count = 1100;
    plan.group_size = 100;
    plan.key = [](uint64_t n) { return bench::sequence_key(n); };
    plan.memory = [](uint64_t n) {
      return bench::memory_body("memory " + std::to_string(n) + " " + std::string(1000, 'm'), {},
                                bench::ramp_vector(n, 64));
    };
    plan.checkpoint = false;
    ASSERT_FALSE(bench::build_log_store(sandbox_.data_dir(), plan));
  }

  void expect_stopped_in_order(DaemonProcess& daemon) {
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << daemon.error_output();
    EXPECT_TRUE(daemon.said("shutdown requested; no longer accepting new connections"));
    EXPECT_TRUE(daemon.said("draining "));
    EXPECT_TRUE(daemon.said("checkpoint at shutdown: id="));
    EXPECT_TRUE(daemon.said("shutdown complete; exiting"));
    EXPECT_FALSE(fs::exists(runtime_dir() / "maintenance.marker"));
    EXPECT_FALSE(fs::exists(endpoint()));
    EXPECT_FALSE(read_run_state(sandbox_.data_dir(), store::FileSystem::real()).running);
    EXPECT_FALSE(store::list_checkpoint_ids(sandbox_.data_dir(), store::FileSystem::real()).value().empty());
  }

  DaemonSandbox sandbox_;
};

TEST_F(DaemonProgram, VersionQueryTouchesNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-V"}, std::vector<std::string>{"--version"},
                                               std::vector<std::string>{"--version", "extra"}}) {
    DaemonProcess daemon(sandbox_, args);
    auto status = daemon.wait();
    ASSERT_TRUE(status && status->success());
    EXPECT_EQ(daemon.output(), "tavelquorn_daemon 2.1.2\n");
  }
  EXPECT_FALSE(fs::exists(sandbox_.data_dir()));
}

// With no model anywhere the start fails in one sentence naming the places
// a person can fill; a data folder that does not exist is not made, and one
// that exists (as the stdio bridge makes the default one) gets the record
// the tray and the admin tool show, which the next good start clears.
TEST_F(DaemonProgram, NoModelRefusesToStartAndIsRecordedWhereTheFolderExists) {
  sandbox_.env().erase("TAVELQUORN_MODEL_PATH");
  const std::string sentence =
      "no embedding model found: set TAVELQUORN_MODEL_PATH to an embedding model's GGUF file (a nomic-embed-text-v1.5 "
      "file such as nomic-embed-text-v1.5.Q8_0.gguf), or put that file, or a link to it, at " +
      (sandbox_.install_dir() / "model.gguf").string() + " beside the daemon";
  {
    DaemonProcess daemon(sandbox_);
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(daemon.said("Error: \"" + sentence + "\"\n")) << daemon.error_output();
    EXPECT_FALSE(fs::exists(sandbox_.data_dir()));
  }

  fs::create_directories(sandbox_.data_dir());
  DaemonProcess daemon(sandbox_);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  auto failure = records::read_start_failure_text(file_text(sandbox_.data_dir() / "last_start_failure.json"));
  ASSERT_TRUE(failure.ok()) << daemon.error_output();
  EXPECT_EQ(failure->reason, sentence);
  EXPECT_TRUE(read_run_state(sandbox_.data_dir(), store::FileSystem::real()).startup_version.empty());

  sandbox_.env()["TAVELQUORN_MODEL_PATH"] = testing::tiny_embed_model();
  DaemonProcess good(sandbox_);
  ASSERT_TRUE(good.wait_until_listening());
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "last_start_failure.json"));
}

// Only a start that could hold the store records its failure there. One
// without a model while another daemon serves the store says why and
// leaves the store as it was, so once that daemon stops, status blames no
// start; the same start with nobody serving the store is recorded.
TEST_F(DaemonProgram, AStartThatNeverHeldTheStoreRecordsNothingInIt) {
  const fs::path admin = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
  const auto shown_failure = [&] {
    const tq::testing::ProgramRun run = tq::testing::run_program(
        admin.string(), {"status", "--json", "--store-dir", sandbox_.data_dir().string()}, 1u << 20,
        sandbox_.env_list());
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << run.out << run.err;
    return report.is_object() ? report.value("last_start_failure", nlohmann::json()) : nlohmann::json();
  };
  DaemonProcess serving(sandbox_);
  wait_until_serving(serving);

  sandbox_.env().erase("TAVELQUORN_MODEL_PATH");
  DaemonProcess refused(sandbox_);
  auto ended = refused.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  EXPECT_TRUE(refused.said("Error: \"no embedding model found: ")) << refused.error_output();
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "last_start_failure.json"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "last_start_failure.json"));

  serving.signal(SIGTERM);
  ended = serving.wait();
  ASSERT_TRUE(ended && ended->success());
  EXPECT_EQ(shown_failure(), nullptr);

  DaemonProcess alone(sandbox_);
  ended = alone.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  const nlohmann::json shown = shown_failure();
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["reason"].get<std::string>().rfind("no embedding model found: ", 0), 0u) << shown.dump();
}

// A running daemon answers the MCP handshake, lists its tools, refuses a
// second daemon on its folder and stops in order when asked to.
TEST_F(DaemonProgram, ServesRefusesASecondDaemonAndStopsOnRequest) {
  write_memories_without_checkpoint();
  DaemonProcess daemon(sandbox_);
  wait_until_serving(daemon);
  EXPECT_TRUE(daemon.said("store opened: live_count=1100, quantized=false"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "maintenance.marker"));
  EXPECT_EQ(file_text(runtime_dir() / "relay_role.secret").size(), 109u);
  EXPECT_TRUE(read_run_state(sandbox_.data_dir(), store::FileSystem::real()).running);

  DaemonProcess second(sandbox_);
  auto refused = second.wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
  EXPECT_TRUE(second.said(
      "Error: \"TavelQuorn is already running against this data directory; only one daemon at a time is supported. ("))
      << second.error_output();
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "last_start_failure.json"));

  const std::vector<std::string> answers =
      run_client({initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":4,"method":"tavelquorn/stop"})"});
  ASSERT_EQ(answers.size(), 4u);
  auto answer = [&](int id) {
    for (const std::string& line : answers)
      if (line.find("\"id\":" + std::to_string(id) + ",") != std::string::npos ||
          line.find("\"id\":" + std::to_string(id) + "}") != std::string::npos)
        return line;
    return std::string();
  };
  EXPECT_NE(answer(1).find("\"serverInfo\""), std::string::npos) << answer(1);
  EXPECT_NE(answer(2).find("\"name\":\"remember\""), std::string::npos);
  EXPECT_NE(answer(2).find("\"name\":\"recall\""), std::string::npos);
  EXPECT_NE(answer(3).find("\"result\":{}"), std::string::npos) << answer(3);
  EXPECT_NE(answer(4).find("\"stopping\":true"), std::string::npos) << answer(4);
  expect_stopped_in_order(daemon);
}

TEST_F(DaemonProgram, TerminateSignalStopsInOrder) {
  write_memories_without_checkpoint();
  DaemonProcess daemon(sandbox_);
  wait_until_serving(daemon);
  daemon.signal(SIGTERM);
  expect_stopped_in_order(daemon);
  EXPECT_TRUE(read_run_state(sandbox_.data_dir(), store::FileSystem::real()).abnormal_by_version.empty());
}

// A start that fails for another reason than a running daemon is recorded
// for the administration tool; the next good start clears the record.
TEST_F(DaemonProgram, FailedStartIsRecorded) {
  const fs::path synced = sandbox_.root() / "home" / "Dropbox" / "TavelQuorn";
  sandbox_.env()["TAVELQUORN_DIR"] = synced.string();
  DaemonProcess daemon(sandbox_);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  auto failure = records::read_start_failure_text(file_text(synced / "last_start_failure.json"));
  ASSERT_TRUE(failure.ok()) << daemon.error_output();
  EXPECT_TRUE(daemon.said("Error: \"" + failure->reason.substr(0, 40))) << daemon.error_output();
  EXPECT_TRUE(daemon.said("store open failed: "));
  EXPECT_EQ(failure->store_dir, synced.string());
  // An orderly failed start is not an abnormal exit.
  EXPECT_TRUE(read_run_state(synced, store::FileSystem::real()).startup_version.empty());

  sandbox_.env()["TAVELQUORN_DIR"] = sandbox_.data_dir().string();
  fs::create_directories(sandbox_.data_dir());
  testing::write_text(sandbox_.data_dir() / "last_start_failure.json", file_text(synced / "last_start_failure.json"));
  DaemonProcess good(sandbox_);
  ASSERT_TRUE(good.wait_until_listening());
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "last_start_failure.json"));
}

// A store written with another embedding model than the one the daemon is
// started with: the person is told which model file the store was written
// with when it lies beside the given one, that the path is what is most
// likely wrong, and re-embedding as the other way; both where the failure
// is printed and in the record the tray shows.
TEST_F(DaemonProgram, AStoreOfAnotherModelNamesTheModelItWasWrittenWith) {
  const fs::path models = sandbox_.root() / "models";
  fs::create_directories(models);
  const fs::path given = models / "nomic-embed-text-v2.gguf";
  fs::copy_file(testing::tiny_embed_model(), given);
  const fs::path written_with = models / "nomic-embed-text-v1.5.Q8_0.gguf";
  testing::write_text(written_with, "the model this store was written with");
  sandbox_.env()["TAVELQUORN_MODEL_PATH"] = given.string();
  const auto store_of = [&](const fs::path& model) {
    fs::remove_all(sandbox_.data_dir());
    auto digest = models::model_file_sha256(model);
    ASSERT_TRUE(digest.ok());
    bench::LogStorePlan plan;
    std::copy_n(digest.value().begin(), plan.model.size(), plan.model.begin());
    plan.width = 64;
    plan.count = 3;
    plan.key = [](uint64_t n) { return bench::sequence_key(n); };
    plan.memory = [](uint64_t n) { return bench::memory_body("memory " + std::to_string(n), {}, bench::ramp_vector(n, 64)); };
    ASSERT_FALSE(bench::build_log_store(sandbox_.data_dir(), plan));
  };
  const std::string reembed = " To move every memory to nomic-embed-text-v2.gguf instead, re-embed the store: "
                              "`tavelquorn_reembed " + sandbox_.data_dir().string() +
                              "` with TAVELQUORN_MODEL_PATH set to " + given.string() + ".";
  const std::string started = "TavelQuorn was started with the embedding model " + given.string() +
                              ", but the memories in " + sandbox_.data_dir().string() + " were written with ";
  struct Case {
    std::string what;
    std::string reason;
  };
  const auto unknown = [&] {
    auto digest = models::model_file_sha256(sandbox_.root() / "gone.gguf");
    std::string hex;
    char buf[4];
    for (size_t i = 0; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", digest.value()[i]);
      hex += buf;
    }
    return hex;
  };
  testing::write_text(sandbox_.root() / "gone.gguf", "a model file removed since");
  const std::vector<Case> cases = {
      {"beside the given model",
       started + "nomic-embed-text-v1.5.Q8_0.gguf (" + written_with.string() +
           "). The model path is most likely wrong: set TAVELQUORN_MODEL_PATH (or the model path in the client "
           "configuration) to " + written_with.string() + " and start TavelQuorn again." + reembed},
      {"nowhere here",
       started + "another model file, one that is not here (its id " + unknown() +
           ", 64 dimensions). The model path may be wrong: set TAVELQUORN_MODEL_PATH (or the model path in the "
           "client configuration) to the model file this store was written with and start TavelQuorn again." +
           reembed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_of(c.what == "nowhere here" ? sandbox_.root() / "gone.gguf" : written_with);
    DaemonProcess daemon(sandbox_);
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    auto failure = records::read_start_failure_text(file_text(sandbox_.data_dir() / "last_start_failure.json"));
    ASSERT_TRUE(failure.ok()) << daemon.error_output();
    EXPECT_EQ(failure->reason, c.reason);
    EXPECT_TRUE(daemon.said("Error: \"" + c.reason.substr(0, 60))) << daemon.error_output();
    EXPECT_FALSE(daemon.said("first, not a plain restart"));
  }
}

// On a full disk the store folder takes no record either: the reason is
// kept in the runtime folder instead, where the tray and the admin tool read
// it, and a good start once space is freed removes that copy.
TEST_F(DaemonProgram, AFullDisksFailureIsRecordedBesideTheStore) {
  tq::testing::SmallTmpfs disk(sandbox_.data_dir(), 64 * 1024);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  disk.fill();
  DaemonProcess daemon(sandbox_);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(daemon.said("No space left on device")) << daemon.error_output();
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "last_start_failure.json"));
  auto kept = records::read_start_failure_text(file_text(runtime_dir() / "last_start_failure.json"));
  ASSERT_TRUE(kept.ok()) << daemon.error_output();
  EXPECT_NE(kept->reason.find("No space left on device"), std::string::npos) << kept->reason;
  EXPECT_EQ(kept->store_dir, sandbox_.data_dir().string());
  // This process reads it as the tray does, from the same runtime folder.
  tq::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", sandbox_.runtime_base().string());
  const std::optional<records::StartFailure> read = daemon::read_start_failure(sandbox_.data_dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *kept);

  disk.empty();
  DaemonProcess good(sandbox_);
  ASSERT_TRUE(good.wait_until_listening()) << good.error_output();
  EXPECT_FALSE(fs::exists(runtime_dir() / "last_start_failure.json"));
  EXPECT_FALSE(daemon::read_start_failure(sandbox_.data_dir()));
  good.signal(SIGTERM);
  EXPECT_TRUE(good.wait());
}

// An embedding model named only by the Claude Desktop configuration (another
// program's file) is opened by a model worker, never in the daemon itself:
// without a worker program the start fails instead of loading it here.
TEST_F(DaemonProgram, ModelFromAnotherProgramsConfigurationLoadsOnlyInAWorker) {
  sandbox_.env().erase("TAVELQUORN_MODEL_PATH");
  sandbox_.env()["TAVELQUORN_MODEL_ISOLATION"] = "0";
  fs::create_directories(sandbox_.root() / "xdg-config" / "Claude");
  testing::write_text(sandbox_.root() / "xdg-config" / "Claude" / "claude_desktop_config.json",
                      R"({"mcpServers": {"tavelquorn": {"command": "tavelquorn_stdio", "env": {"TAVELQUORN_MODEL_PATH": ")" +
                          testing::tiny_embed_model() + R"("}}}})");
  {
    DaemonProcess daemon(sandbox_);
    wait_until_serving(daemon);
    EXPECT_TRUE(daemon.said("embedder: isolated in a worker process"));
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait());
  }
  sandbox_.env()["TAVELQUORN_MODEL_WORKER_BIN"] = (sandbox_.root() / "no-worker-here").string();
  DaemonProcess refused(sandbox_);
  auto status = refused.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(refused.said("Error: \"failed to load model at " + testing::tiny_embed_model() +
                           ": it comes from the Claude Desktop configuration and is loaded only in a model worker"))
      << refused.error_output();
  EXPECT_FALSE(refused.said("loading in process"));
}

// The model worker processes of a daemon, by their parent.
std::vector<pid_t> worker_children(pid_t daemon) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != daemon) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() == "tavelquorn_model_worker")
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Two runs killed within the week send the models of the next run into
// worker processes; a killed worker is no abnormal end of the daemon.
TEST_F(DaemonProgram, AbnormalExitsLeadToIsolatedModels) {
  for (int run = 0; run < 2; ++run) {
    DaemonProcess killed(sandbox_);
    wait_until_serving(killed);
    EXPECT_FALSE(killed.said("embedder: isolated in a worker process"));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait());
  }
  DaemonProcess daemon(sandbox_);
  wait_until_serving(daemon);
  EXPECT_TRUE(daemon.said(
      "previous abnormal exits recorded: 2 total, 2 on this version (2 in the last 7 days), isolation rule: "
      "two_abnormal_exits_within_7_days"))
      << daemon.error_output();
  EXPECT_TRUE(daemon.said("embedder: isolated in a worker process"));
  EXPECT_TRUE(daemon.said("embedder: query embeds on their own worker process"));

  const std::vector<pid_t> workers = worker_children(daemon.pid());
  ASSERT_EQ(workers.size(), 2u);
  ::kill(workers[0], SIGKILL);
  daemon.signal(SIGTERM);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << daemon.error_output();
  const records::RunState state = read_run_state(sandbox_.data_dir(), store::FileSystem::real());
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.abnormal_by_version.at("2.1.2"), 2u);
  EXPECT_TRUE(state.panics_by_version.empty());
}

// The value of `name` in the environment a process was started with.
std::optional<std::string> start_environment_value(pid_t pid, const std::string& name) {
  const std::string environ_block = file_text(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string prefix = name + "=";
  for (size_t at = 0; at < environ_block.size();) {
    const size_t end = std::min(environ_block.find('\0', at), environ_block.size());
    if (environ_block.compare(at, prefix.size(), prefix) == 0)
      return environ_block.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

// llama.cpp's OpenMP threads spin briefly and then sleep, in the daemon and
// in its model workers (the runtime reads the policy only when it
// loads), unless the user chose a policy, which then comes with no spin
// count of ours; the daemon keeps its process name through the restart.
TEST_F(DaemonProgram, ModelThreadsSpinBrieflyUnlessTheUserChose) {
  const struct {
    std::optional<std::string> chosen;
    std::string in_effect;
    std::optional<std::string> spin_count;
  } cases[] = {{std::nullopt, "ACTIVE", "10000"}, {"PASSIVE", "PASSIVE", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("unset"));
    DaemonSandbox sandbox;
    sandbox.env()["TAVELQUORN_MODEL_ISOLATION"] = "1";
    if (c.chosen) sandbox.env()["OMP_WAIT_POLICY"] = *c.chosen;
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening()) << daemon.error_output();
    EXPECT_EQ(start_environment_value(daemon.pid(), "OMP_WAIT_POLICY"), c.in_effect);
    EXPECT_EQ(start_environment_value(daemon.pid(), "GOMP_SPINCOUNT"), c.spin_count);
    EXPECT_EQ(file_text(fs::path("/proc") / std::to_string(daemon.pid()) / "comm"), "tavelquorn_daem\n");
    const std::vector<pid_t> workers = worker_children(daemon.pid());
    ASSERT_FALSE(workers.empty()) << daemon.error_output();
    for (pid_t worker : workers) {
      EXPECT_EQ(start_environment_value(worker, "OMP_WAIT_POLICY"), c.in_effect);
      EXPECT_EQ(start_environment_value(worker, "GOMP_SPINCOUNT"), c.spin_count);
    }
  }
}

// A raw client of the endpoint, from this process.
platform::UniqueFd connect_or_die(const fs::path& endpoint) {
  auto fd = platform::connect_endpoint(endpoint);
  EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().message);
  return fd.ok() ? std::move(fd).value() : platform::UniqueFd();
}

// Reads what is left until the daemon's side is gone.
bool closed_by_peer(const platform::UniqueFd& fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// 32 connections at once are served; the 33rd is closed before anything is
// read from it. A client that stays through the shutdown is cut off once
// the drain bound has passed, and the daemon still ends in order.
TEST_F(DaemonProgram, ConnectionCapAndDrainBound) {
  DaemonProcess daemon(sandbox_);
  wait_until_serving(daemon);
  platform::UniqueFd staying = connect_or_die(endpoint());
  const std::string hello = initialize_request(1) + "\n";
  ASSERT_EQ(::send(staying.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  char answer[64];
  ASSERT_GT(::recv(staying.get(), answer, sizeof answer, 0), 0);  // it is served

  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 31; ++i) idle.push_back(connect_or_die(endpoint()));
  platform::UniqueFd one_too_many = connect_or_die(endpoint());
  ASSERT_TRUE(daemon.wait_for("closing connection: at the 32-connection cap"));
  EXPECT_TRUE(closed_by_peer(one_too_many));
  idle.clear();

  daemon.signal(SIGTERM);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << daemon.error_output();
  EXPECT_TRUE(daemon.said("connection(s) did not finish within the drain bound; exiting anyway"));
  // The drain's line says what happened to it: no token was revoked and
  // nothing failed.
  EXPECT_FALSE(daemon.said("the token it presented was revoked")) << daemon.error_output();
  EXPECT_FALSE(daemon.said("connection ended with an error")) << daemon.error_output();
  EXPECT_TRUE(daemon.said("shutdown complete; exiting"));
  EXPECT_TRUE(closed_by_peer(staying));
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

size_t lines_with(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Whether the daemon's sanitizer stopped it only on virtual calls it could
// not check for want of a descriptor: UndefinedBehaviorSanitizer (GCC 12's)
// opens a pipe to see whether an object's type record is readable, and with
// none to spare it reports every call it had not yet checked as one on an
// object with no valid type, whatever the object holds.
constexpr char kCannotCheckStarved[] =
    "the sanitizer build cannot check the daemon while it has no descriptor to spare:\n";

bool stopped_only_by_starved_type_checks(const std::string& said) {
  const size_t reports = lines_with(said, "runtime error: ");
  return reports > 0 && lines_with(said, "note: object has invalid vptr\n<memory cannot be printed>") == reports &&
         said.find("AddressSanitizer") == std::string::npos;
}

// Out of descriptors, the listener stays readable while every accept fails;
// the loop backs off instead of turning on it, and serves again once
// descriptors are free.
TEST_F(DaemonProgram, OutOfDescriptorsIsNotSpunOn) {
  sandbox_.env()["TAVELQUORN_MODEL_ISOLATION"] = "0";
  DaemonProcess daemon(sandbox_);
  wait_until_serving(daemon);
  const size_t in_use = open_descriptors(daemon.pid());
  struct rlimit normal {};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  struct rlimit limit = normal;
  limit.rlim_cur = in_use + 2;
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Clients that connect and say nothing hold their descriptors in the
  // daemon until the preamble time-out.
  std::vector<platform::UniqueFd> clients;
  for (int i = 0; i < 6; ++i) {
    auto fd = platform::connect_endpoint(endpoint());
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    clients.push_back(std::move(fd).value());
  }
  const ::testing::AssertionResult refused = daemon.wait_for("accept/peer-check failed, continuing: Too many open files");
  if (!refused && stopped_only_by_starved_type_checks(daemon.error_output())) {
    GTEST_SKIP() << kCannotCheckStarved << daemon.error_output();
  }
  ASSERT_TRUE(refused);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string said = daemon.error_output();
  // A loop spinning on the failing accept writes thousands of these.
  EXPECT_LE(lines_with(said, "Too many open files"), 4u) << said;

  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  clients.clear();
  if (stopped_only_by_starved_type_checks(daemon.error_output())) {
    GTEST_SKIP() << kCannotCheckStarved << daemon.error_output();
  }
  wait_until_serving(daemon);
}

// A daemon the product started for a test (the stdio bridge starts one in a
// session of its own, not a child the test waits for) ends with the test's
// sandbox, so it never outlives the folder it writes into.
TEST(DaemonSandboxEnd, WhatRunsWithTheSandboxsSettingsEndsWithIt) {
  std::optional<platform::ProcessHandle> left;
  {
    testing::DaemonSandbox sandbox;
    platform::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"600"};
    options.env = sandbox.env_list();
    options.new_session = true;
    auto started = platform::spawn_process(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto handle = platform::ProcessHandle::open(started->pid());
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    left.emplace(std::move(handle).value());
    // The sandbox knows its processes by the settings they run with, which
    // a child shows only once its exec is through: the spawn may return
    // while the kernel is still setting up the new program's environment.
    const std::string home = sandbox.env().at("HOME");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (start_environment_value(started->pid(), "HOME") != home && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(start_environment_value(started->pid(), "HOME"), home);
    started->detach();
  }
  EXPECT_FALSE(left->running());
}

}  // namespace
}  // namespace tq::daemon
