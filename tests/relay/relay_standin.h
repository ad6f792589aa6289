// The loopback relay of the tests (relay_standin.py) from the test's side:
// its ports, the CA the client must trust, and its control port, through
// which the test reads what each connection sent and speaks as the remote
// assistant.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "common/loopback_service.h"

namespace tq::relay::standin {

using Json = nlohmann::json;

// Runs the relay process for a test and talks to it over one control connection. The constructor
// learns the ports from a file in the service's folder; after that, reading the record, sending
// and closing all go through command(), which writes one line of JSON and waits for one line back.
// The calls share the socket and the read buffer without a lock, so they must come from one thread
// at a time.
class RelayStandin {
 public:
  RelayStandin() {
    auto ports = base::read_file(service_.folder() / "ports.json");
    if (!ports.ok()) {
      // Marks the test as failed but does not stop it. The ports stay 0 and the control socket
      // unconnected, so a later command throws.
      ADD_FAILURE() << "the loopback relay wrote no ports";
      return;
    }
    const Json p = Json::parse(*ports);
    wss_port_ = p["wss"];
    stall_port_ = p["stall"];
    control_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), p["control"]));
  }

  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "wss://" + host + ":" + std::to_string(wss_port_) + path;
  }
  std::string stalled_url() const { return "wss://localhost:" + std::to_string(stall_port_) + "/device"; }
  std::filesystem::path ca_file() const { return service_.folder() / "ca.pem"; }

  Json command(const Json& c) {
    const std::string line = c.dump() + "\n";
    boost::asio::write(control_, boost::asio::buffer(line));
    // read_until may read beyond the line break. n counts the bytes up to and including it, so
    // {"ok":true} and its break give 12; only those are parsed and erased, and any rest stays for
    // the next answer.
    const size_t n = boost::asio::read_until(control_, boost::asio::dynamic_buffer(buffer_), '\n');
    Json answer = Json::parse(buffer_.substr(0, n));
    buffer_.erase(0, n);
    return answer;
  }
  Json connections() { return command({{"cmd", "state"}})["connections"]; }
  Json connection(size_t index) {
    const Json all = connections();
    // An index beyond the list gives a null value instead of an access out of range.
    return index < all.size() ? all[index] : Json();
  }
  void send(size_t conn, const std::string& text) {
    const Json answer = command({{"cmd", "send"}, {"conn", conn}, {"text", text}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  }
  void close(size_t conn) { command({{"cmd", "close"}, {"conn", conn}}); }

  // Polls the stand-in's record until `ready` holds for it.
  bool wait_until(const std::function<bool(const Json& connections)>& ready,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    // This limit is in real time and does not depend on a test's manual clock.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready(connections())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // The order of the members matters: the service is built before the constructor's body reads its
  // folder, and it is destroyed last, after the control socket has closed. The socket in turn
  // needs io_ before it.
  tq::testing::LoopbackService service_{"tests/relay/relay_standin.py", "the loopback relay", "tq-relay"};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket control_{io_};
  std::string buffer_;
  int wss_port_ = 0;
  int stall_port_ = 0;
};

}  // namespace tq::relay::standin
