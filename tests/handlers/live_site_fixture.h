// The hosted-site, storage and launch handlers against the loopback HTTPS
// stand-in of TavelQuorn Live (tests/live/live_stub.h) through the real
// Live client: the settings come from the environment as a user would set
// them, home is a fresh folder (the only place local files may be read or
// written), and every tool error and log line is checked for the token.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "handler_harness.h"
#include "handlers/live/live_service.h"
#include "live/live_stub.h"

namespace tq::handlers::testing {

inline constexpr const char* kLiveToken = "tok-SECRET-8812";

class LiveSiteFixture : public HandlerHarness {
 protected:
  static void SetUpTestSuite() { stub_ = new live::testing::LiveStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(stub_->ready());
    stub_->clear_requests();
    stub_->plan(Json::object());
    fs::create_directories(home_);
    use_base(stub_->base());
    logs_.emplace();
  }
  void TearDown() override {
    if (logs_) {
      for (const std::string& line : logs_->lines()) EXPECT_EQ(line.find(kLiveToken), std::string::npos) << line;
    }
    logs_.reset();
  }

  // The service's base address; the client is made afresh for it.
  void use_base(const std::string& base) {
    url_env_.emplace("TAVELQUORN_LIVE_URL", base);
    LiveToolsOptions options;
    options.account_folder = root_.path() / "account";
    options.client.account_folder = options.account_folder;
    options.client.api_time_limit = options.client.launch_time_limit = std::chrono::milliseconds(5000);
    options.client.storage_time_limit = std::chrono::milliseconds(1500);
    options.client.transport.ca_file = stub_->ca_file();
    options.client.transport.resolve = {"live.test:" + stub_->port() + ":127.0.0.1",
                                        "storage.test:" + stub_->port() + ":127.0.0.1"};
    services_.live = std::make_shared<LiveTools>(std::move(options));
  }

  std::string link(const std::string& path) const { return stub_->base() + path; }

  // The error's code, checked clean of the token first.
  static std::string code_of(const mcp::RpcError& e) {
    EXPECT_EQ(e.message.find(kLiveToken), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("Bearer"), std::string::npos) << e.message;
    if (!e.data) return "(no data)";
    EXPECT_EQ(e.data->dump().find(kLiveToken), std::string::npos);
    return e.data->value("error_code", "(none)");
  }

  // Every request sent so far carried the token as its bearer, and no
  // other request carried any credentials.
  void expect_token_only_on_api_requests() const {
    for (const auto& sent : stub_->requests()) {
      const bool api = sent.path.rfind("/v1/", 0) == 0;
      if (api) {
        EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kLiveToken) << sent.path;
      } else {
        EXPECT_FALSE(sent.header("Authorization").has_value()) << sent.path;
      }
    }
  }

  static live::testing::LiveStub* stub_;
  fs::path home_ = fs::canonical(root_.path()) / "home";
  tq::testing::ScopedEnv home_env_{"HOME", home_.string()};
  tq::testing::ScopedEnv token_env_{"TAVELQUORN_LIVE_TOKEN", std::string(kLiveToken)};
  tq::testing::ScopedEnv account_env_{"TAVELQUORN_LIVE_USE_ACCOUNT", std::nullopt};
  std::optional<tq::testing::ScopedEnv> url_env_;
  std::optional<tq::testing::LogCapture> logs_;
};

inline live::testing::LiveStub* LiveSiteFixture::stub_ = nullptr;

}  // namespace tq::handlers::testing
