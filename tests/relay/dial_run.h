// One relay connection of the client (dial_relay) run on a thread of its own
// against the loopback relay, with a clock the test moves, a data folder and
// an empty account folder of its own, and the process's relay lines caught.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "manual_clock.h"
#include "relay/relay_session.h"
#include "relay_standin.h"

namespace tq::relay::standin {

inline const RelayIdentity kTestIdentity{"01J00000000000000000DEVICE", "01J0000000000000000SECRET1"};

// The latest connection is open and has sent pair_start.
inline bool open_with_any(const Json& connections) {
  return !connections.empty() && connections.back()["open"] == true && !connections.back()["received"].empty();
}

class DialRun {
 public:
  explicit DialRun(RelayClock* clock) : data_("tq-relay-data"), account_("tq-relay-account"), runtime_("tq-relay-rt", tq::testing::socket_temp_directory()) {
    ::chmod(runtime_.path().c_str(), 0700);
    settings_.data_folder = std::filesystem::canonical(data_.path());
    settings_.account_folder = account_.path();
    settings_.clock = clock;
    settings_.blocking = std::make_shared<boost::asio::thread_pool>(2);
    future_ = done_.get_future();
  }
  ~DialRun() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    settings_.blocking->join();
  }

  RelaySettings& settings() { return settings_; }
  std::filesystem::path runtime_base() const { return runtime_.path(); }
  tq::testing::LogCapture& log() { return log_; }

  void start(const RelayStandin& relay, std::string url, RelayAuthMode mode = RelayAuthMode::kDevice,
             RelayIdentity identity = kTestIdentity) {
    ca_.emplace("SSL_CERT_FILE", relay.ca_file().string());
    url_ = std::move(url);
    identity_ = std::move(identity);
    boost::asio::co_spawn(io_, dial_relay(settings_, url_, identity_, mode),
                          [this](std::exception_ptr error, DialOutcome outcome) {
                            if (error) outcome.failure = "the dial threw";
                            done_.set_value(std::move(outcome));
                          });
    thread_ = std::thread([this] { io_.run(); });
  }

  // The outcome, once the connection ended (none after the limit).
  std::optional<DialOutcome> outcome(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!outcome_) {
      if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
      outcome_ = future_.get();
    }
    return outcome_;
  }

 private:
  tq::testing::LogCapture log_;
  tq::testing::TempDir data_;
  tq::testing::TempDir account_;
  tq::testing::TempDir runtime_;
  tq::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::optional<tq::testing::ScopedEnv> ca_;
  RelaySettings settings_;
  std::string url_;
  RelayIdentity identity_;
  boost::asio::io_context io_;
  std::thread thread_;
  std::promise<DialOutcome> done_;
  std::future<DialOutcome> future_;
  std::optional<DialOutcome> outcome_;
};

}  // namespace tq::relay::standin
