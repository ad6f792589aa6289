// The computers of the account tool's tests: each an account folder, a
// home folder (for the saved recovery phrase) and its own name, running the
// real tavelquorn_account against the loopback account service, with a
// recording xdg-open first on PATH and a store folder no daemon serves
// unless one is named.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "account/account_service.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "common/text_patterns.h"

namespace tq::account_tool::test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using account::test::AccountService;
using tq::testing::ProgramRun;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The code every e-mailed sign-in of the tests carries (the service's
// "code" switch).
inline constexpr const char* kCode = "424242";

class ToolComputer {
 public:
  ToolComputer(const AccountService& service, std::string name) : service_(service), name_(std::move(name)) {
    fs::create_directories(bin());
    fs::create_directories(root_.path() / "home");
    ::chmod(runtime_.path().c_str(), 0700);
    std::ofstream script(bin() / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$TQ_RECORD\"\n";
    script.close();
    ::chmod((bin() / "xdg-open").c_str(), 0755);
  }

  // The program with the words given, standard input read from `input`.
  ProgramRun run(const std::vector<std::string>& words, const std::string& input = "") const {
    const fs::path in = root_.path() / ("stdin-" + std::to_string(runs_++));
    std::ofstream(in) << input;
    const std::vector<std::string> env = {
        "HOME=" + (root_.path() / "home").string(),
        "PATH=" + bin().string() + ":/usr/bin:/bin",
        "TAVELQUORN_ACCOUNT_DIR=" + folder().string(),
        "TAVELQUORN_DIR=" + (daemon_store_ ? *daemon_store_ : store()).string(),
        "TAVELQUORN_API=" + service_.base(),
        "TAVELQUORN_KEYSTORE=file",
        "XDG_RUNTIME_DIR=" + (daemon_runtime_ ? *daemon_runtime_ : runtime()).string(),
        "COMPUTERNAME=" + name_,
        "TQ_RECORD=" + (root_.path() / "opened").string(),
    };
    const std::string program = daemon_program_ ? daemon_program_->string() : std::string(TQ_BIN_DIR) + "/tavelquorn_account";
    return tq::testing::run_program(program, words, 1u << 20, env, in);
  }

  // The commands that ask the daemon (sync-now, org share) go to the one
  // serving this store folder through this runtime folder, run as
  // `program`: the tool installed beside that daemon, as the daemon's own.
  void use_daemon(const fs::path& store, const fs::path& runtime, const fs::path& program) {
    daemon_store_ = store;
    daemon_runtime_ = runtime;
    daemon_program_ = program;
  }

  fs::path folder() const { return root_.path() / "account"; }
  fs::path store() const { return root_.path() / "store"; }
  fs::path runtime() const { return runtime_.path(); }
  fs::path home() const { return root_.path() / "home"; }
  std::string opened() const { return read_text(root_.path() / "opened"); }
  const std::string& name() const { return name_; }
  account::Account open() const { return std::move(account::Account::open(folder()).value()); }
  std::string account_id() const { return open().state.account_id.value_or(""); }
  std::string device_id() const { return open().state.device_id.value_or(""); }

 private:
  fs::path bin() const { return root_.path() / "bin"; }

  const AccountService& service_;
  std::string name_;
  tq::testing::TempDir root_{"tq-tool-computer"};
  tq::testing::TempDir runtime_{"tq-tool-rt", tq::testing::socket_temp_directory()};
  mutable int runs_ = 0;
  std::optional<fs::path> daemon_store_, daemon_runtime_, daemon_program_;
};

// The words of a numbered list as the tool prints it (" 7. word").
inline std::vector<std::string> numbered_words(const std::string& text) {
  std::vector<std::string> words;
  for (const std::vector<std::string>& item : tq::testing::pattern_search_all(text, R"((\d+)\. ([a-z]+))")) {
    words.push_back(item[2]);
  }
  return words;
}

// The lines of the numbered layout as printed, in order.
inline std::string numbered_layout(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!tq::testing::pattern_search(line, R"(^ ?\d+\. [a-z]+)").empty()) out += line + "\n";
  }
  return out;
}

}  // namespace tq::account_tool::test
