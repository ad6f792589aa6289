/*
 * Carries one relay connection from its address to its end. dial_relay checks the address, gets
 * credentials and opens the channel, then waits for the first message that may reach the daemon;
 * with that message it bridges the channel and the daemon's pipe. Each stage runs a reader beside
 * a single sender, which also does the pings and the client's own answers. PingTimer and
 * OwnAnswers live in dial_relay's frame and are passed by reference, so the ping schedule and
 * queued answers survive the change of stage. Failures travel up as optional texts, where none
 * means a clean end.
 */
#include "relay/relay_session.h"

#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account/account.h"
#include "account/service_requests.h"
#include "base/log.h"
#include "relay/relay_log.h"
#include "base/text.h"
#include "mcp/blocking.h"
#include "relay/relay_message.h"
#include "relay/relay_status.h"

namespace tq::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;


std::string relay_error(std::string_view error) { return "relay connection ended with an error: " + std::string(error); }
std::string pipe_error(std::string_view error) { return "lost connection to the TavelQuorn daemon: " + std::string(error); }

// The ping timer of one connection: its next tick, carried from the waiting
// stage into the bridge. Missed ticks come at once, one after the other.
struct PingTimer {
  // Moved on only by ping_tick, one period for each ping sent.
  RelayClock::time_point next;
  RelayClock::duration period;
};

// The answers the client gives the relay itself (to messages it cannot
// read), from the stage's reader to the stage's one sender: the ping loop
// while waiting, the daemon-to-relay pump in the bridge, so that no two
// writes are ever on the websocket at once. Carried from the waiting stage
// into the bridge, like the ping timer. A relay that reads none of them
// while sending more gets no more past kOwnAnswersPending.
struct OwnAnswers {
  static constexpr size_t kOwnAnswersPending = 256;
  // The timer is set to the end of time, so it does not fire by itself: a wait on it ends through
  // cancel(), which makes it a wake-up signal between coroutines.
  explicit OwnAnswers(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}

  std::deque<std::string> lines;
  asio::steady_timer wake;
};

// Queues the client's own answer to a message it does not forward, if it
// owes one.
void answer_refused_message(OwnAnswers& answers, std::string_view message) {
  std::optional<std::string> answer = relay_own_answer(message);
  // With 256 lines waiting, the 257th answer is dropped, so the queue cannot grow without bound.
  if (!answer || answers.lines.size() >= OwnAnswers::kOwnAnswersPending) return;
  answers.lines.push_back(std::move(*answer));
  // Wakes a sender that is already waiting; a busy one finds the line through the empty check
  // before its next wait.
  answers.wake.cancel();
}

// Until an answer is queued (at once when one is).
asio::awaitable<void> answer_queued(OwnAnswers& answers) {
  // cancel() leaves nothing behind for a wait that starts later, so a line queued before this
  // point must be seen here, or it would lie until the next tick.
  if (!answers.lines.empty()) co_return;
  // as_tuple hands back the cancelled wait's error as a value; without it each wake-up would
  // throw.
  co_await answers.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<std::string>> send_own_answers(RelayChannel& channel, OwnAnswers& answers) {
  while (!answers.lines.empty()) {
    // Taken off the queue before the send, during which the reader may queue more lines; the loop
    // then sends those too.
    const std::string line = std::move(answers.lines.front());
    answers.lines.pop_front();
    if (auto failed = co_await channel.send_text(line)) co_return failed;
  }
  co_return std::nullopt;
}

// One tick: the idle check, then an empty ping.
asio::awaitable<std::optional<std::string>> ping_tick(RelayChannel& channel, PingTimer& timer,
                                                      const RelaySettings& settings) {
  // Silence is looked at on ticks alone, so the end can come later than the limit: if the limit
  // were 90 s and the period 20 s, silence since a tick at 0 s would be noticed at 100 s.
  const auto silent = settings.clock->now() - channel.last_heard();
  if (silent >= settings.timings.idle_limit) {
    co_return relay_error("the relay stopped answering pings (nothing heard for " +
                          wait_text(std::chrono::duration_cast<RelayClock::duration>(silent)) + ")");
  }
  if (auto failed = co_await channel.send_ping()) co_return relay_error(*failed);
  // Counts from the planned time and not from now, so the rhythm does not drift: with a period of
  // 20 s, a tick planned for 40 s and sent at 43 s is followed by one at 60 s.
  timer.next += timer.period;
  co_return std::nullopt;
}

struct Waited {
  std::optional<std::string> first_message;  // the forwarded form
  std::optional<std::string> failure;        // neither: a clean end
};

// Prints pairing codes as they come, and ends with the first message that may reach the daemon or
// with the end of the connection.
asio::awaitable<Waited> read_until_first_message(RelayChannel& channel, OwnAnswers& answers) {
  for (;;) {
    RelayFrame frame = co_await channel.receive();
    switch (frame.kind) {
      case RelayFrame::Kind::kText:
        if (auto code = read_relay_control(frame.text)) {
          relay_line("pairing code: " + *code +
              "; enter this in ChatGPT's connector setup to link this device (valid ~10 minutes; reconnect for a "
              "fresh one)");
        } else if (auto forwarded = relay_message_allowed(frame.text)) {
          // Returning also stops keep_pinging, since dial_relay joins the two with ||.
          co_return Waited{std::move(forwarded), std::nullopt};
        } else {
          answer_refused_message(answers, frame.text);
          relay_line("dropped a message the relay may not forward");
        }
        break;
      case RelayFrame::Kind::kIgnored:
        break;
      case RelayFrame::Kind::kClosed:
      case RelayFrame::Kind::kEnded:
        co_return Waited{};
      case RelayFrame::Kind::kFailed:
        co_return Waited{std::nullopt, relay_error(frame.text)};
    }
  }
}

// The waiting stage's sender: the pings, and the client's own answers.
asio::awaitable<Waited> keep_pinging(RelayChannel& channel, PingTimer& timer, OwnAnswers& answers,
                                     const RelaySettings& settings) {
  // Returns on a failure alone; a clean end of the stage comes from the reader.
  for (;;) {
    if (auto failed = co_await send_own_answers(channel, answers)) co_return Waited{std::nullopt, relay_error(*failed)};
    if (settings.clock->now() >= timer.next) {
      if (auto failed = co_await ping_tick(channel, timer, settings)) co_return Waited{std::nullopt, std::move(failed)};
      // Back to the top without sleeping, so missed ticks are caught up before the next wait.
      continue;
    }
    // Either event ends the wait; the top of the loop checks for both, so it need not know which
    // one came.
    co_await (settings.clock->sleep_until(timer.next) || answer_queued(answers));
  }
}

asio::awaitable<std::optional<std::string>> relay_to_daemon_pump(RelayChannel& channel, DaemonPipe& pipe,
                                                                 OwnAnswers& answers) {
  for (;;) {
    RelayFrame frame = co_await channel.receive();
    switch (frame.kind) {
      case RelayFrame::Kind::kText: {
        // Pairing messages have no meaning once a conversation runs.
        if (read_relay_control(frame.text)) break;
        std::optional<std::string> forwarded = relay_message_allowed(frame.text);
        if (!forwarded) {
          answer_refused_message(answers, frame.text);
          relay_line("dropped a message the relay may not forward");
          break;
        }
        forwarded->push_back('\n');
        // The next frame is not received until the pipe has taken this whole line, so a slow
        // daemon also slows the reading from the relay.
        auto [ec, written] =
            co_await asio::async_write(pipe, asio::buffer(*forwarded), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return pipe_error(ec.message());
        if (written == 0) co_return pipe_error("the daemon took no bytes");
        break;
      }
      case RelayFrame::Kind::kIgnored:
        break;
      case RelayFrame::Kind::kClosed:
      case RelayFrame::Kind::kEnded:
        co_return std::nullopt;
      case RelayFrame::Kind::kFailed:
        co_return relay_error(frame.text);
    }
  }
}

// The next whole line in `pending` without its "\n" (and a "\r" before it).
std::optional<std::string> take_line(std::string& pending) {
  const size_t end = pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, end);
  // What follows the newline stays for the next call: "a\r\nbc" gives "a" and leaves "bc".
  pending.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

asio::awaitable<std::optional<std::string>> send_daemon_line(RelayChannel& channel, const std::string& line) {
  // A websocket text message must be UTF-8, so a line that is not ends the bridge instead of going
  // out.
  if (!base::is_valid_utf8(line)) co_return pipe_error("the daemon sent a line that is not UTF-8");
  if (auto failed = co_await channel.send_text(line)) co_return relay_error(*failed);
  co_return std::nullopt;
}

// The bridge's sender: the daemon's lines, the pings, and the client's own
// answers.
asio::awaitable<std::optional<std::string>> daemon_to_relay_pump(DaemonPipe& pipe, RelayChannel& channel,
                                                                 PingTimer& timer, OwnAnswers& answers,
                                                                 const RelaySettings& settings) {
  // Outlives the single read, because async_read_until may read past the newline or be cut off
  // halfway through a line.
  std::string pending;
  for (;;) {
    // Checked on each round before any line is sent, so a daemon that writes without pause cannot
    // hold up the pings.
    if (settings.clock->now() >= timer.next) {
      if (auto failed = co_await ping_tick(channel, timer, settings)) co_return failed;
      continue;
    }
    if (auto failed = co_await send_own_answers(channel, answers)) co_return relay_error(*failed);
    // One buffered line per round, which gives a due ping and the client's own answers their turn
    // between two lines.
    if (auto line = take_line(pending)) {
      if (auto failed = co_await send_daemon_line(channel, *line)) co_return failed;
      continue;
    }
    // The index tells who won: 0 the read, 1 the next tick, 2 a queued answer.
    std::variant<std::tuple<boost::system::error_code, size_t>, std::monostate, std::monostate> got = co_await (
        asio::async_read_until(pipe, asio::dynamic_buffer(pending), '\n', asio::as_tuple(asio::use_awaitable)) ||
        settings.clock->sleep_until(timer.next) || answer_queued(answers));
    // Bytes that a cut-off read had already taken remain in pending, where take_line or the next
    // read finds them.
    if (got.index() != 0) continue;
    const boost::system::error_code ec = std::get<0>(std::get<0>(got));
    if (!ec) continue;
    if (ec != asio::error::eof) co_return pipe_error(ec.message());
    // The daemon closed its side: a last line without "\n" still goes.
    if (!pending.empty()) {
      if (auto failed = co_await send_daemon_line(channel, pending)) co_return failed;
    }
    co_return std::nullopt;
  }
}

// Both pumps at once; the first to end decides, the other gets the grace
// to end too and is then cut off.
struct PumpRace {
  explicit PumpRace(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  int finished = 0;
  // The outer optional says whether a pump has ended, the inner one holds its failure; an inner
  // none is a clean end.
  std::optional<std::optional<std::string>> first;
};

// A cancel() before this wait starts is lost, so callers look at the race's state before each
// call.
asio::awaitable<void> wait_for_wake(PumpRace& race) {
  co_await race.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<std::string>> run_pumps(RelayChannel& channel, DaemonPipe& pipe, PingTimer& timer,
                                                      OwnAnswers& answers, const RelaySettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<PumpRace>(executor);
  auto finished = [race](std::exception_ptr error, std::optional<std::string> outcome) {
    // Only the first end is kept: if the relay closes cleanly and the pipe fails during the grace,
    // the bridge still ends cleanly. An exception in a pump becomes a failure text here.
    if (!race->first) race->first = error ? std::optional<std::string>(pipe_error("the bridge failed")) : outcome;
    ++race->finished;
    race->wake.cancel();
  };
  // The pumps hold references to the channel, pipe, timer and answers in the callers' frames, so
  // this function waits for both to finish before it returns.
  asio::co_spawn(executor, relay_to_daemon_pump(channel, pipe, answers), finished);
  asio::co_spawn(executor, daemon_to_relay_pump(pipe, channel, timer, answers, settings), finished);
  while (!race->first) co_await wait_for_wake(*race);
  // One fixed deadline for the whole grace; a wake-up in between does not extend it.
  const auto deadline = settings.clock->now() + settings.timings.drain_grace;
  while (race->finished < 2 && settings.clock->now() < deadline) {
    co_await (wait_for_wake(*race) || settings.clock->sleep_until(deadline));
  }
  // Cuts off a pump that is still running. Without this the last loop could wait forever on a peer
  // that stays silent.
  channel.drop();
  boost::system::error_code ignored;
  pipe.close(ignored);
  while (race->finished < 2) co_await wait_for_wake(*race);
  co_return *race->first;
}

asio::awaitable<std::optional<std::string>> run_bridge(RelayChannel& channel, PingTimer& timer, OwnAnswers& answers,
                                                       std::string first_message, const RelaySettings& settings) {
  DaemonLinkOptions link = settings.daemon_link;
  link.data_folder = settings.data_folder;
  link.clock = settings.clock;
  link.blocking = settings.blocking;
  // Written before the daemon is tried, so it tells of a message that came through the relay, not
  // of a working daemon.
  relay_status_line(records::kRelayLineConnected);
  auto pipe = co_await connect_daemon_remote(link);
  // Only an aborted connection gets a second try, after a pause; another kind of error, or a
  // second failure, ends the bridge.
  if (!pipe.ok() && pipe.error().aborted) {
    relay_line("the daemon closed the connection; retrying once");
    co_await settings.clock->sleep_for(settings.timings.daemon_retry);
    pipe = co_await connect_daemon_remote(link);
  }
  if (!pipe.ok()) co_return "cannot reach the TavelQuorn daemon: " + pipe.error().text + "; is TavelQuorn running?";
  DaemonPipe& daemon = *pipe.value();
  // Written before the pumps start, so it reaches the daemon ahead of everything the relay sends
  // later.
  first_message.push_back('\n');
  auto [ec, written] =
      co_await asio::async_write(daemon, asio::buffer(first_message), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return pipe_error(ec.message());
  co_return co_await run_pumps(channel, daemon, timer, answers, settings);
}

// Runs synchronously, which is why credentials_for hands it to run_blocking. It opens the account
// anew for each ticket.
Result<std::string, std::string> fetch_ticket(const std::filesystem::path& account_folder) {
  auto account = account::Account::open(account_folder);
  if (!account.ok()) return make_err(account.error().display());
  auto ticket = account::request_relay_ticket(account.value());
  if (!ticket.ok()) return make_err(ticket.error().display());
  return std::move(ticket).value();
}

// Either the headers or a failure: each check comes before the first header is added, so a failure
// leaves the list empty.
struct Credentials {
  UpgradeHeaders headers;
  std::optional<std::string> failure;
};

asio::awaitable<Credentials> credentials_for(const RelaySettings& settings, std::string_view address,
                                             const RelayIdentity& identity, RelayAuthMode mode) {
  Credentials out;
  if (mode == RelayAuthMode::kAccount) {
    relay_line("dialing relay at " + std::string(address) + " with this computer's TavelQuorn account");
    const std::filesystem::path folder = settings.account_folder;
    // Uses folder by reference, which lives in the coroutine's frame until the ticket is back. An
    // exception becomes an error text, so it counts as a failed dial and does not leave the
    // coroutine.
    auto fetch = [&folder]() -> Result<std::string, std::string> {
      try {
        return fetch_ticket(folder);
      } catch (const std::exception& e) {
        return make_err(std::string(e.what()));
      }
    };
    Result<std::string, std::string> ticket = co_await mcp::run_blocking(settings.blocking, fetch);
    if (!ticket.ok()) {
      const std::string& t = ticket.error();
      // Decided by the wording of the error, letter case included, so a change to those texts
      // changes the outcome: a match gets the prefix that makes the reconnect loop wait for a
      // person, anything else its growing delay.
      const bool needs_person = t.find("not signed in") != std::string::npos || t.find("Sign in") != std::string::npos;
      out.failure = needs_person ? "needs-account: " + t : "couldn't get a relay ticket from the account service: " + t;
      co_return out;
    }
    const std::string value = "Ticket " + ticket.value();
    if (auto problem = header_value_problem(value)) {
      out.failure = "ticket is not a valid header value: " + *problem;
      co_return out;
    }
    out.headers.emplace_back("Authorization", value);
    co_return out;
  }
  relay_line("dialing relay at " + std::string(address) + " as device " + identity.device_id);
  // The secret goes into the header; the log line above names the device id alone.
  const std::string bearer = "Bearer " + identity.device_secret;
  if (auto problem = header_value_problem(bearer)) {
    out.failure = "device secret is not a valid header value: " + *problem;
    co_return out;
  }
  if (auto problem = header_value_problem(identity.device_id)) {
    out.failure = "device id is not a valid header value: " + *problem;
    co_return out;
  }
  out.headers.emplace_back("Authorization", bearer);
  out.headers.emplace_back("X-TavelQuorn-Device-Id", identity.device_id);
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<RelayChannel>, std::string>> open_within_limit(const RelayAddress& address,
                                                                                      const UpgradeHeaders& headers,
                                                                                      const RelaySettings& settings) {
  // A failed opening is a value and not an exception, so it wins the race and comes back at once.
  // Index 1 means that the time ran out first.
  std::variant<Result<std::unique_ptr<RelayChannel>, std::string>, std::monostate> opened =
      co_await (open_relay_channel(address, headers, *settings.clock) ||
                settings.clock->sleep_for(settings.timings.connect_limit));
  if (opened.index() == 1) {
    co_return make_err("the relay did not complete the connection within " +
                       wait_text(settings.timings.connect_limit));
  }
  co_return std::move(std::get<0>(opened));
}

}  // namespace

std::string_view auth_mode_name(RelayAuthMode mode) { return mode == RelayAuthMode::kDevice ? "Device" : "Account"; }

asio::awaitable<DialOutcome> dial_relay(const RelaySettings& settings, std::string_view address,
                                        const RelayIdentity& identity, RelayAuthMode mode) {
  // Each return before the relay accepts sets failure and leaves connected_for empty.
  DialOutcome outcome;
  auto parsed = parse_relay_address(address);
  if (!parsed.ok()) {
    outcome.failure = std::string(address) + " is not a valid relay URL: " + parsed.error();
    co_return outcome;
  }
  Credentials credentials = co_await credentials_for(settings, address, identity, mode);
  if (credentials.failure) {
    outcome.failure = std::move(credentials.failure);
    co_return outcome;
  }
  auto channel = co_await open_within_limit(parsed.value(), credentials.headers, settings);
  // Overwrites the values as soon as the opening has ended, whether it worked or not; the list
  // cannot serve another dial after this.
  for (auto& [name, value] : credentials.headers) std::fill(value.begin(), value.end(), '\0');
  if (!channel.ok()) {
    const std::string& e = channel.error();
    // Only a device dial turns a refused login into a request to sign in; with an account the same
    // answer is an ordinary failure and is retried with the growing delay.
    if (mode == RelayAuthMode::kDevice &&
        (e.find("401") != std::string::npos || e.find("Unauthorized") != std::string::npos)) {
      outcome.failure =
          "needs-account: the relay needs this computer signed in to a TavelQuorn account (a free one is enough)";
    } else {
      outcome.failure = "cannot reach relay at " + std::string(address) + ": " + e;
    }
    co_return outcome;
  }
  RelayChannel& relay = *channel.value();
  // Taken before the pairing request, so connected_for counts from the moment the channel was
  // open.
  const RelayClock::time_point accepted = settings.clock->now();
  set_relay_status("connected");
  relay_line(mode == RelayAuthMode::kAccount ? "connected to relay; ready for ChatGPT"
                                      : "connected to relay; waiting to be paired");
  relay_status_line(records::kRelayLineReady);
  if (mode == RelayAuthMode::kDevice) {
    // Sent before keep_pinging starts, so there is still one writer at a time. A failure is only
    // logged, and the waiting stage goes on.
    if (auto failed = co_await relay.send_text(kPairStartMessage)) relay_line("could not request a pairing code: " + *failed);
  }
  // The first tick is due at once, so the waiting stage begins with a ping.
  PingTimer timer{settings.clock->now(), settings.timings.ping_period};
  OwnAnswers answers(co_await asio::this_coro::executor);
  // The first of the two to return decides the stage and the other is cancelled; index 0 is the
  // reader, 1 the sender.
  std::variant<Waited, Waited> waited =
      co_await (read_until_first_message(relay, answers) || keep_pinging(relay, timer, answers, settings));
  Waited stage = waited.index() == 0 ? std::move(std::get<0>(waited)) : std::move(std::get<1>(waited));
  if (stage.first_message) {
    // A file that cannot be written does not stop the conversation; it is logged and the bridge
    // runs with the identity in memory.
    if (auto kept = keep_relay_identity(settings.data_folder, identity); !kept.ok()) {
      relay_line("couldn't write " + std::string(kRelayIdentityFile) + ": " + kept.error().message());
    }
    outcome.failure = co_await run_bridge(relay, timer, answers, std::move(*stage.first_message), settings);
  } else {
    outcome.failure = std::move(stage.failure);
  }
  // Needed when the waiting stage ended or the daemon was not reached; after the pumps have run,
  // the channel has been dropped already.
  relay.drop();
  // A connection accepted at 0 s and over at 9.5 s gives 9500 ms, less than kShortestSession, so
  // the reconnect loop waits even after a clean end.
  outcome.connected_for = std::chrono::duration_cast<std::chrono::milliseconds>(settings.clock->now() - accepted);
  co_return outcome;
}

}  // namespace tq::relay
