/*
 * Dials the relay over and over and turns each outcome into a status, a log line and a wait.
 * start_relay_client gathers the address, data folder and identity beforehand and stops at the
 * first of these that fails. The loop holds its hooks by reference, so they must outlive it, and
 * it asks for the mode again before each dial.
 */
#include "relay/relay_loop.h"

#include <algorithm>

#include "account/account.h"
#include "base/log.h"
#include "relay/relay_log.h"
#include "base/settings.h"
#include "base/text.h"
#include "relay/relay_status.h"

namespace tq::relay {
namespace {


// From 1 s this gives 2, 4, 8 and 16 s, then 30 s instead of 32, and stays there.
std::chrono::milliseconds doubled(std::chrono::milliseconds delay) { return std::min(delay * 2, kLongestRetryDelay); }

}  // namespace

Result<std::string, std::string> relay_url_from_env() {
  auto value = base::env_bytes_now("TAVELQUORN_RELAY_URL");
  if (!value) {
    return make_err(std::string(
        "TAVELQUORN_RELAY_URL is not set (no config file yet; e.g. TAVELQUORN_RELAY_URL=wss://relay.tavelquorn.com/device)"));
  }
  return *value;
}

RelayAuthMode relay_auth_mode(const std::filesystem::path& account_folder) {
  if (auto forced = base::env_text_now("TAVELQUORN_RELAY_AUTH"); forced && base::equals_ignore_ascii_case(*forced, "device")) {
    return RelayAuthMode::kDevice;
  }
  auto account = account::Account::open(account_folder);
  // An account that cannot be opened counts as signed out, so dialing goes on as a device.
  if (!account.ok()) return RelayAuthMode::kDevice;
  return account.value().state.account_id ? RelayAuthMode::kAccount : RelayAuthMode::kDevice;
}

boost::asio::awaitable<void> relay_reconnect_loop(const RelayLoopHooks& hooks) {
  RelayClock& clock = *hooks.clock;
  std::chrono::milliseconds delay = kFirstRetryDelay;
  std::optional<RelayAuthMode> printed;
  for (;;) {
    set_relay_status("connecting");
    const RelayAuthMode mode = hooks.auth_mode();
    // An empty optional differs from both modes, so the first pass prints; later ones print only
    // on a change.
    if (printed != mode) {
      relay_line("authenticating as " + std::string(auth_mode_name(mode)));
      printed = mode;
    }
    DialOutcome outcome = co_await hooks.dial(mode);
    if (!outcome.failure) {
      if (outcome.connected_for && *outcome.connected_for >= kShortestSession) {
        relay_line("session ended cleanly; reconnecting");
        delay = kFirstRetryDelay;
        continue;
      }
      const std::string detail = "the relay ended the connection within " + wait_text(kShortestSession) +
                                 " of accepting it";
      set_relay_status("retrying", detail);
      relay_line("session ended cleanly but at once; reconnecting in " + wait_text(delay));
      co_await clock.sleep_for(delay);
      // Doubled after the wait, so the line above names the delay that was really slept.
      delay = doubled(delay);
      continue;
    }
    const std::string& text = *outcome.failure;
    // dial_relay puts this prefix on failures that a sign-in can cure. The delay is left as it
    // was: after waits of 1 s and 2 s, the next ordinary failure still waits 4 s.
    if (text.starts_with("needs-account:")) {
      set_relay_status("waiting_for_person", text);
      relay_status_line(records::kRelayLineNeedsSignIn);
      relay_line(text + "; checking again in " + wait_text(kNeedsPersonWait));
      co_await clock.sleep_for(kNeedsPersonWait);
      continue;
    }
    set_relay_status("retrying", text);
    relay_line(text + "; retrying in " + wait_text(delay));
    co_await clock.sleep_for(delay);
    delay = doubled(delay);
  }
}

Result<RelayStart, std::string> start_relay_client(const std::filesystem::path& store_folder) {
  auto address = relay_url_from_env();
  if (!address.ok()) return make_err(address.error());
  auto folder = relay_data_dir(store_folder);
  if (!folder.ok()) return make_err("failed to resolve/create the data directory: " + folder.error().message());
  RelayIdentity identity = load_or_new_relay_identity(folder.value());
  relay_line("device id: " + identity.device_id + " (identity file: " +
      (folder.value() / kRelayIdentityFile).string() + ")");
  return RelayStart{std::move(address).value(), std::move(folder).value(), std::move(identity)};
}

}  // namespace tq::relay
