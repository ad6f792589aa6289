// The secrets tool as its users meet it: the real program in a sandbox of
// its own (account folder, home and data folders under one temporary
// folder, an environment given whole), run on pipes or on a new
// pseudo-terminal that pty_drive.py types into, and a program it runs that
// reports the environment and command line the kernel gave it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/keystore.h"
#include "account/user_key_list.h"
#include "account/user_keys.h"
#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/temp_dir.h"

namespace tq::secret_tool::testing {

namespace fs = std::filesystem;

inline const std::string kTool = (fs::path(TQ_BIN_DIR) / "tavelquorn_secret").string();
inline const std::string kDriver = (fs::path(TQ_SECRET_TEST_DIR) / "pty_drive.py").string();
inline const std::string kUsage =
    "the commands are: set, list, delete, request, send, local, allow, disallow, run; \"tavelquorn_secret --help\" "
    "shows how to use each";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

struct TerminalOutcome {
  int code = -1;
  std::string shown;  // everything the terminal showed
  bool timed_out = false;
};

// One step at the terminal: when `shown` has appeared, `typed` is typed.
struct Step {
  std::string shown;
  std::string typed;
};

class SecretTool : public ::testing::Test {
 protected:
  SecretTool() {
    fs::create_directories(home_);
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home_.string(), "XDG_DATA_HOME=" + (root_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (root_.path() / "config").string(), "LANG=C.UTF-8",
            "TAVELQUORN_ACCOUNT_DIR=" + account_.string()};
    // Under a desktop keyring (tests/keyring) the tool keeps its keys there
    // too, as this process does.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env_.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    // The reporting program under a name of its own, so its resolved path
    // is the one grants name.
    fs::copy_file(fs::path(TQ_SECRET_TEST_DIR) / "print_env.py", reporter_);
  }

  Outcome tool(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
               std::vector<std::string> extra_env = {}) {
    std::optional<fs::path> stdin_file;
    if (input) {
      stdin_file = root_.path() / "stdin";
      std::ofstream(*stdin_file, std::ios::binary | std::ios::trunc) << *input;
    }
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto run = tq::testing::run_program(kTool, args, 1 << 20, env, stdin_file);
    EXPECT_TRUE(run.started) << run.err;
    return {run.exit_code, run.out, run.err};
  }

  // `plan` members beside the steps: typeahead, stdout_file, stdin_other.
  TerminalOutcome at_terminal(const std::vector<std::string>& args, const std::vector<Step>& steps,
                              nlohmann::json plan = nlohmann::json::object()) {
    std::vector<std::string> command = {kTool};
    command.insert(command.end(), args.begin(), args.end());
    return on_terminal(command, steps, std::move(plan));
  }

  // Any program on the terminal (a shell around the tool, say).
  TerminalOutcome on_terminal(const std::vector<std::string>& command, const std::vector<Step>& steps,
                              nlohmann::json plan = nlohmann::json::object()) {
    plan["steps"] = nlohmann::json::array();
    for (const Step& step : steps) plan["steps"].push_back({step.shown, step.typed});
    plan["timeout"] = 20;
    std::vector<std::string> driver_args = {kDriver, plan.dump()};
    driver_args.insert(driver_args.end(), command.begin(), command.end());
    auto run = tq::testing::run_program("/usr/bin/python3", driver_args, 1 << 20, env_);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto report = nlohmann::json::parse(run.out, nullptr, false);
    if (report.is_discarded()) {
      ADD_FAILURE() << "driver said: " << run.out << run.err;
      return {};
    }
    TerminalOutcome outcome;
    outcome.code = report["exit"].is_number() ? report["exit"].get<int>() : -1;
    outcome.shown = report["transcript"].get<std::string>();
    outcome.timed_out = report["timed_out"].get<bool>();
    EXPECT_FALSE(outcome.timed_out) << outcome.shown;
    return outcome;
  }

  // A key-store entry as the store keeps it now, wherever that is (the
  // tool may have changed it since this process last read it).
  std::optional<std::string> stored(const std::string& entry) {
    auto store = account::Keystore::open(account_);
    store->forget_cached(entry);
    auto got = store->get(entry);
    if (!got.ok() || !got->has_value()) return std::nullopt;
    return crypto::text_of((*got)->view());
  }
  void store_bytes(const std::string& entry, const std::string& bytes) {
    ASSERT_TRUE(account::Keystore::open(account_)->set(entry, crypto::bytes_of(bytes)).ok());
  }

  account::user_keys::Index list() { return account::load_user_keys(account_).value(); }
  account::UserKeys keys() { return account::UserKeys::open(account_); }
  void save(const std::string& name, const std::string& value) {
    ASSERT_TRUE(keys().store_value(name, crypto::bytes_of(value), account::LocalChoice::kKeep).ok());
  }
  void allow(const std::string& name, const fs::path& program) {
    ASSERT_TRUE(account::allow_program(account_, name, fs::canonical(program).string()).ok());
  }
  std::string reporter_text() const { return fs::canonical(reporter_).string(); }

  // What the reporting program was given; none when it did not run.
  std::optional<nlohmann::json> reported() {
    if (!fs::exists(report_)) return std::nullopt;
    return nlohmann::json::parse(tq::testing::file_text(report_));
  }

  tq::testing::TempDir root_{"tq-secret"};
  fs::path account_ = root_.path() / "account";
  fs::path home_ = root_.path() / "home";
  fs::path reporter_ = root_.path() / "report-env";
  fs::path report_ = root_.path() / "report.json";
  std::vector<std::string> env_;
};

}  // namespace tq::secret_tool::testing
