// One websocket connection to the relay, from the connection
// (relay_transport: TCP, with TLS for "wss") and the upgrade to its end,
// behind a small interface the waiting stage and the bridge share. Beast answers the relay's pings itself; every frame the
// relay sends (pongs included) counts as hearing from it, which the idle
// check reads. Touches the network only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "relay/relay_address.h"
#include "relay/relay_clock.h"

namespace tq::relay {

struct RelayFrame {
  enum class Kind { kText, kIgnored, kClosed, kEnded, kFailed };
  Kind kind = Kind::kIgnored;
  std::string text;  // the message for kText, the failure for kFailed
};

class RelayChannel {
 public:
  virtual ~RelayChannel() = default;
  // One message; pings, pongs and binary messages come back as kIgnored.
  virtual boost::asio::awaitable<RelayFrame> receive() = 0;
  // The failure text, or none once the frame is sent. Sends are never cut
  // off half-way by a cancellation, which would leave the stream unusable.
  virtual boost::asio::awaitable<std::optional<std::string>> send_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> send_ping() = 0;
  // When the relay last sent anything (the upgrade's answer at first).
  virtual RelayClock::time_point last_heard() const = 0;
  // Drops the connection; pending operations end with an error.
  virtual void drop() = 0;
};

using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

// A value a header may carry: no byte below 32 but the tab, and no 127.
// The failure is the text after "... is not a valid header value: ".
std::optional<std::string> header_value_problem(std::string_view value);

// Resolves, connects, wraps "wss" in TLS and performs the upgrade with
// exactly the standard handshake headers and `headers`. The failure text
// names the HTTP status and its reason for a refused upgrade. No time limit
// of its own: the caller bounds it.
boost::asio::awaitable<Result<std::unique_ptr<RelayChannel>, std::string>> open_relay_channel(
    const RelayAddress& address, const UpgradeHeaders& headers, RelayClock& clock);

}  // namespace tq::relay
