// The loopback HTTPS stand-in for the Live service used by the client
// tests: a certificate authority made with openssl for the test run, a
// python3 server whose answers the test plans per request, and the log of
// every request it received, exactly as sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "platform/child_process.h"

namespace tq::live::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

class LiveStub {
 public:
  LiveStub();
  ~LiveStub();
  bool ready() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // https://127.0.0.1:<port>
  std::string base() const { return "https://127.0.0.1:" + port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // The answers from now on, keyed by "<METHOD> <path>".
  void plan(const nlohmann::json& steps) const;
  // The requests received so far, and a fresh start of that list.
  std::vector<LoggedRequest> requests() const;
  void clear_requests() const;

 private:
  tq::testing::TempDir dir_{"tq-live-stub"};
  std::unique_ptr<platform::ChildProcess> server_;
  std::string port_;
  mutable std::string planned_;  // the plan file's text; "" before the first
};

inline std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

inline LiveStub::LiveStub() {
  const tq::testing::ProgramRun certs = tq::testing::run_program(
      "/bin/sh", {std::string(TQ_SOURCE_DIR) + "/tests/live/data/make_certs.sh", dir_.path().string()});
  if (!certs.success) {
    ADD_FAILURE() << "could not make the test certificates: " << certs.err;
    return;
  }
  plan(nlohmann::json::object());
  platform::SpawnOptions python;
  python.program = "/usr/bin/python3";
  python.args = {std::string(TQ_SOURCE_DIR) + "/tests/live/data/live_stub.py", (dir_ / "server.pem").string(),
                 (dir_ / "server.key").string(), (dir_ / "port").string(), (dir_ / "requests.log").string(),
                 (dir_ / "plan.json").string()};
  python.stdout_redirect = platform::StdioRedirect::null();
  auto started = platform::spawn_process(python);
  if (!started.ok()) {
    ADD_FAILURE() << "could not start the stub: " << started.error().message;
    return;
  }
  server_ = std::make_unique<platform::ChildProcess>(std::move(started).value());
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto port = base::read_file(dir_ / "port");
  if (!port.ok()) {
    ADD_FAILURE() << "the stub did not start";
    return;
  }
  port_ = *port;
}

inline LiveStub::~LiveStub() {
  if (server_) (void)server_->terminate(std::chrono::milliseconds(2000));
}

inline void LiveStub::plan(const nlohmann::json& steps) const {
  // Written only when it changes: a table that plans the same answers
  // before each of a thousand calls syncs the file once.
  std::string text = steps.dump();
  if (text == planned_) return;
  ASSERT_TRUE(base::write_file_atomic(dir_ / "plan.json", text).ok());
  planned_ = std::move(text);
}

inline std::vector<LoggedRequest> LiveStub::requests() const {
  std::vector<LoggedRequest> out;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    LoggedRequest r;
    r.method = entry["method"];
    r.path = entry["path"];
    for (const auto& h : entry["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = base::decode_base64(entry["body_b64"].get<std::string>()).value_or("<bad base64>");
    out.push_back(std::move(r));
  }
  return out;
}

inline void LiveStub::clear_requests() const { std::filesystem::remove(dir_ / "requests.log"); }

}  // namespace tq::live::testing
