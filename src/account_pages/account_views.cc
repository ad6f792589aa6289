/*
 * Builds the JSON answers that the account pages draw. account_state picks one screen from the
 * local account, a ping to the service and the vault keys held here, and may change the account on
 * the way through a rejoin, a key receipt or a retirement of keys. account_details gathers slower
 * sections, each of which carries its own failure so that the others still show. sync_round_asked
 * asks the daemon for a sync round and polls until a status can be taken as the answer to that
 * request, not as a leftover of an earlier round.
 */
#include "account_pages/account_views.h"

#include <thread>

#include "account/device_keys.h"
#include "account/service_requests.h"
#include "account/vault_receive.h"
#include "account_pages/account_status.h"
#include "account_pages/devices.h"
#include "account_pages/local_daemon_call.h"
#include "account_pages/org_flows.h"
#include "account_pages/sign_in.h"
#include "account_pages/vault_recovery.h"
#include "account_pages/vault_setup.h"
#include "account_pages/page_text.h"
#include "account_pages/relay_clients.h"
#include "base/time.h"
#include "base/version.h"
#include "local_state/well_known_paths.h"
#include "platform/identity.h"
#include "state/sync_reports.h"

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
using account::Account;
using account::AccountError;
using nlohmann::ordered_json;

// Without a recorded e-mail the member is null, not absent.
ordered_json email_of(const Account& account) {
  return account.state.email ? ordered_json(*account.state.email) : ordered_json(nullptr);
}

ordered_json note_of(const std::optional<std::string>& note) { return note ? ordered_json(*note) : ordered_json(nullptr); }

ordered_json error_section(std::string text) { return ordered_json{{"error", std::move(text)}}; }

int64_t now_seconds() { return static_cast<int64_t>(base::now_unix_ms() / 1000); }

// The kind is tested first because the code belongs to an answer of the service; a failure of
// another kind never matches, whatever its api member holds.
bool is_api_code(const AccountError& error, std::string_view code) {
  return error.kind == AccountError::Kind::kApi && error.api.code == code;
}

PageAnswer stage_with_note(const char* stage, const Account& account, const std::optional<std::string>& note) {
  return PageAnswer{{"stage", stage}, {"email", email_of(account)}, {"note", note_of(note)}};
}

// If the words cannot be worked out, the screen is still given, with an empty word list. A changed
// key replaces the note that was passed in, since words compared earlier no longer hold.
PageAnswer pairing_screen(Account& account, std::optional<std::string> note) {
  std::vector<std::string> words;
  if (auto worked_out = this_device_pairing_words(account); worked_out.ok()) {
    words.assign(worked_out->words.begin(), worked_out->words.end());
    if (worked_out->key_changed) note = std::string(kPairingWordsChanged);
  }
  return pairing_devices_view(account, words, note);
}

// The refresh runs first because it may rotate the vault key, and the version and fingerprint
// below are read after it. Its failure replaces the note passed in but does not stop the screen.
PageAnswer active_screen(Account& account, std::optional<std::string> note) {
  if (auto refreshed = refresh_vault_keys(account); !refreshed.ok()) note = refreshed.error().display();
  // A list that could not be read is no list: null, so that the page keeps
  // the computers it showed and says the refresh failed.
  ordered_json devices = ordered_json::array();
  ordered_json devices_error = nullptr;
  if (auto listed = list_devices(account); listed.ok()) {
    for (const DeviceView& device : listed.value()) devices.push_back(device.to_json());
  } else {
    devices = nullptr;
    devices_error = listed.error().display();
  }
  // Stays false when no key is held or the other devices could not be listed, so a failed request
  // is not shown as being the last computer.
  bool last_computer = false;
  if (holds_vault_key(account)) {
    auto others = other_active_devices(account);
    last_computer = others.ok() && others.value().empty();
  }
  // Null when no fingerprint could be read; otherwise its first eight characters.
  ordered_json fingerprint = nullptr;
  if (auto newest = newest_vault_fingerprint(account); newest.ok() && newest.value())
    fingerprint = newest.value()->substr(0, 8);
  return PageAnswer{{"stage", "active"},
                    {"this_name", platform::computer_name()},
                    {"email", email_of(account)},
                    {"vault_version", account.state.vault_key_version},
                    {"fingerprint", fingerprint},
                    {"devices", devices},
                    {"devices_error", devices_error},
                    {"last_computer", last_computer},
                    {"note", note_of(note)}};
}

// The outcome of one pass: kAnswered means that the answer has been filled in, kStartOver that it
// was left untouched and the account must be looked at again.
enum class Next { kAnswered, kStartOver };

// A confirmed pairing's key receipt: true once the approved key came; a
// failure other than the wait for it becomes the note.
bool received_approved_key(Account& account, std::optional<std::string>& note) {
  auto received = account::receive_vault_keys(account);
  if (received.ok()) return true;
  // The ordinary wait is recognised by the wording of the error text. If receive_vault_keys words
  // it differently, each look at the pairing screen would show the wait as a failure note.
  const std::string text = received.error().display();
  if (text.find("hasn't arrived") == std::string::npos) note = text;
  return false;
}

// One pass of the screen procedure; kStartOver after a rejoin or a key
// receipt changed what this computer holds.
Next decide_screen(Account& account, PageAnswer& answer) {
  if (!account.state.account_id) {
    answer = PageAnswer{{"stage", "signed_out"}, {"email", email_of(account)}};
    return Next::kAnswered;
  }
  // Unfinished recovery words come before the ping, so they are shown again even without a
  // network. A failure to read them is passed over and the pass goes on.
  if (account.state.vault_key_version != 0) {
    if (auto pending = pending_recovery_words(account); pending.ok() && pending.value()) {
      answer = recovery_words_view(*pending.value());
      return Next::kAnswered;
    }
  }

  std::optional<std::string> note;
  // The revoked state a failed ping reports is this evaluation's only.
  bool revoked_by_service = false;
  std::optional<int64_t> server_version;
  bool pinged = false;
  auto ping = ping_account_service(account);
  if (!ping.ok()) {
    const AccountError& failure = ping.error();
    // The service no longer knows this device, so the pass ends here, before held keys or a
    // pending pairing could lead to another screen.
    if (is_api_code(failure, "unknown_device")) {
      (void)clear_local_account(account);
      answer = page_message(PageAnswer{{"stage", "signed_out"}, {"email", email_of(account)}},
                            "This account was reset on the server. Sign in again to continue.");
      return Next::kAnswered;
    }
    if (is_api_code(failure, "device_revoked")) revoked_by_service = true;
    // Any other ping failure does not end the pass: the screen is chosen from the stored state and
    // the held keys, with the failure as its note.
    note = failure.display();
  } else {
    pinged = true;
    const ordered_json& reply = ping.value();
    if (reply.is_object()) {
      auto it = reply.find("vault_key_version");
      if (it != reply.end() && it->is_number_integer()) server_version = it->get<int64_t>();
    }
  }
  // Asked anew at each use, so that a state changed by the calls in between, such as a rejoin
  // attempt, is seen. A revocation reported by this ping outranks the stored state.
  const auto device_state = [&]() -> std::optional<std::string> {
    if (revoked_by_service) return std::string("revoked");
    return account.state.device_state;
  };

  auto held = held_vault_key_versions(account);
  bool holds = held.ok() && !held.value().empty();

  // The service says that the account has no vault, yet keys are held here: they are retired so
  // that the pass can reach the first_device screen. A version missing from the reply is an empty
  // optional, which does not equal 0, so keys are not retired on a guess. If retiring fails, they
  // still count as held.
  if (pinged && server_version == 0 && holds && device_state() == "active") {
    if (retire_local_vault_keys(account).ok()) holds = false;
  }

  if (holds) {
    // Keys older than the account's current one cannot bring this computer
    // back by themselves (a computer removed since): only an approval can.
    const bool behind = server_version && *server_version > held.value().back();
    // The last held version is taken as the newest, so the list must be in ascending order. With
    // versions 3 and 4 held and 5 at the service, this computer is behind and does not try to
    // rejoin; with 4 at the service it does. An unknown service version does not count as behind.
    if (device_state() == "pending" && !behind) {
      auto rejoined = rejoin_vault(account);
      if (rejoined.ok()) return Next::kStartOver;
      // Another active computer is the normal reason for a refused rejoin, and the pairing screen
      // deals with it, so it makes no note. It is told apart by the error's wording, which must
      // stay in step with rejoin_vault.
      const std::string text = rejoined.error().display();
      if (text.find("Another computer is active") == std::string::npos)
        note = "This computer could not rejoin by itself: " + text;
    }
    const auto state = device_state();
    if (state == "revoked") {
      answer = stage_with_note("removed", account, note);
    } else if (state == "pending" || account::awaits_approval(account.state)) {
      // Keys kept from before this computer was removed: it pairs again
      // like a new one, also once the service calls it active.
      if (account.state.pairing_confirmed && received_approved_key(account, note)) return Next::kStartOver;
      answer = pairing_screen(account, note);
    } else {
      answer = active_screen(account, note);
    }
    return Next::kAnswered;
  }

  // No key is held, but a pairing was begun. This is tested before the device state, so a
  // confirmed pairing fetches its key even if the state alone would lead to another screen.
  if (account.state.pending_fingerprint) {
    if (account.state.pairing_confirmed && received_approved_key(account, note)) return Next::kStartOver;
    answer = pairing_screen(account, note);
    return Next::kAnswered;
  }

  // An active device without a key depends on the vault: with service version 2 a key exists
  // elsewhere and must be received by pairing, while with version 0 there is none yet and this
  // computer sets up the first. A missing or unlisted state gives the removed screen.
  const auto state = device_state();
  if (!state) {
    answer = stage_with_note("removed", account, note);
  } else if (*state == "pending" || (*state == "active" && server_version && *server_version > 0)) {
    answer = pairing_screen(account, note);
  } else if (*state == "active") {
    answer = stage_with_note("first_device", account, note);
  } else {
    answer = stage_with_note("removed", account, note);
  }
  return Next::kAnswered;
}

// A daemon failure becomes an object with an "error" member, so the caller can place it in the
// details like any other section.
ordered_json daemon_section(const std::string& method) {
  auto answer = local_daemon_call(method, std::nullopt);
  if (!answer.ok()) return error_section(std::move(answer).error());
  return std::move(answer).value();
}

// A failed list makes the whole section an error, while a failed fetch of one team marks just that
// team's view. Teams that are not active keep their summary with a null view and cost no further
// request.
ordered_json teams_section(Account& account) {
  auto listed = account::fetch_org_list(account);
  if (!listed.ok()) return error_section(listed.error().display());
  const ordered_json& answer = listed.value();
  ordered_json orgs = ordered_json::array();
  if (answer.is_object() && answer.contains("orgs") && answer["orgs"].is_array()) {
    for (const ordered_json& org : answer["orgs"]) {
      ordered_json view = nullptr;
      // The order of the tests matters: value() throws on anything but an object, and indexing a
      // const object needs the key to exist, which the string test has proved by then.
      const bool active = org.is_object() && org.value("state", ordered_json()).is_string() && org["state"] == "active";
      if (active) {
        const ordered_json id = org.value("id", ordered_json());
        auto fetched = fetch_org_state(account, id.is_string() ? id.get<std::string>() : std::string());
        view = fetched.ok() ? std::move(fetched).value() : error_section(fetched.error().display());
      }
      orgs.push_back(ordered_json{{"summary", org}, {"view", view}});
    }
  }
  ordered_json invites = answer.is_object() && answer.contains("invites") ? answer["invites"] : ordered_json(nullptr);
  return ordered_json{{"orgs", orgs}, {"invites", invites}};
}

}  // namespace

PageAnswer account_state(Account& account) {
  PageAnswer answer;
  // A rejoin or a key receipt starts the procedure over once with what this
  // computer now holds. Only once: a service that keeps answering "pending"
  // after each success would otherwise have the page's worker rejoin
  // forever; the pairing screen is the honest answer then.
  if (decide_screen(account, answer) == Next::kAnswered) return answer;
  // If the first pass rejoins and this one reads "active", the page gets the active screen. If
  // this one asks to start over as well, the pairing screen below ends the procedure.
  if (decide_screen(account, answer) == Next::kAnswered) return answer;
  return pairing_screen(account, std::nullopt);
}

// The type of "blockers" tells the page what happened: a list of devices with the hours since each
// was seen, or the error text when the listing failed, with "others" then null. Hours are null for
// a device without a usable time stamp.
PageAnswer pairing_devices_view(Account& account, const std::vector<std::string>& words,
                                const std::optional<std::string>& note) {
  ordered_json others = nullptr;
  ordered_json blockers;
  auto listed = other_active_devices(account);
  if (listed.ok()) {
    others = ordered_json::array();
    blockers = ordered_json::array();
    const int64_t now = now_seconds();
    for (const DeviceView& device : listed.value()) {
      others.push_back(device.name);
      const std::optional<int64_t> hours = device.last_seen_at ? hours_since(*device.last_seen_at, now) : std::nullopt;
      blockers.push_back(ordered_json{{"name", device.name}, {"hours", hours ? ordered_json(*hours) : ordered_json()}});
    }
  } else {
    blockers = listed.error().display();
  }
  ordered_json word_list = ordered_json::array();
  for (const std::string& word : words) word_list.push_back(word);
  return PageAnswer{{"stage", "pending"},
                    {"email", email_of(account)},
                    {"words", word_list},
                    {"confirmed", account.state.pairing_confirmed},
                    {"others", others},
                    {"blockers", blockers},
                    {"has_key", holds_vault_key(account)},
                    {"version", kProductVersion},
                    {"note", note_of(note)}};
}

PageAnswer recovery_words_view(const std::vector<std::string>& words) {
  ordered_json list = ordered_json::array();
  for (const std::string& word : words) list.push_back(word);
  return PageAnswer{{"stage", "recovery"}, {"layout", phrase_lines(words)}, {"words", list}};
}

// Indexing an array or a string by name would throw, so a view that is not an object is replaced
// by an empty one and its content dropped.
PageAnswer page_message(PageAnswer view, std::string_view text) {
  if (!view.is_object()) view = PageAnswer::object();
  view["message"] = std::string(text);
  return view;
}

std::optional<int64_t> hours_since(std::string_view rfc3339, int64_t now_unix_seconds) {
  const std::optional<uint64_t> seen_ms = base::parse_date_or_rfc3339(rfc3339);
  // A bare date is no time stamp of a device.
  if (!seen_ms || rfc3339.find('T') == std::string_view::npos) return std::nullopt;
  // Whole hours, rounded down: 7199 seconds give 1 and 7200 give 2. A stamp ahead of this
  // computer's clock gives 0, not a negative number.
  const int64_t elapsed = now_unix_seconds - static_cast<int64_t>(*seen_ms / 1000);
  return elapsed > 0 ? elapsed / 3600 : 0;
}

// None when the folder itself cannot be opened, which differs from 0 for an empty one. Entries
// that cannot be read are left out, so the total may be too low.
std::optional<uint64_t> folder_bytes(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // Must come before the tests below, which follow links: a link to a file would otherwise add
    // the size of its target.
    if (entry.is_symlink(entry_ec)) {
      it.disable_recursion_pending();
      continue;
    }
    // An entry directly in the folder has depth 0, so a directory at depth 7 is the eighth level
    // and is entered, while one at depth 8 is not.
    if (entry.is_directory(entry_ec)) {
      // Folders down to eight levels below the folder are read, none deeper.
      if (it.depth() >= 8) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_regular_file(entry_ec)) {
      const uintmax_t size = entry.file_size(entry_ec);
      // On an error file_size returns the largest value of its type, which would wrap the total
      // around if it were added.
      if (!entry_ec) total += size;
    }
  }
  return total;
}

namespace {

// The daemon's sync status. A skip for want of activation while this
// computer is active tells of a round run before it became active (the
// next one may be a quarter of an hour away): that round is asked for and
// waited for, so the Sync card does not contradict the device card.
ordered_json sync_section(const Account& account) {
  ordered_json status = daemon_section("tavelquorn/sync_status");
  const bool active = account.state.device_state == "active" && account.state.vault_key_version != 0;
  const bool skipped_inactive = status.is_object() && status.value("state", ordered_json()) == "idle" &&
                                status.value("reason", ordered_json()) == state::kNotActiveSkipReason;
  if (!active || !skipped_inactive) return status;
  auto waited = sync_state();
  // The earlier status is kept when the request failed or the last poll read nothing, so the
  // section does not turn null.
  return waited.ok() && waited.value().is_object() ? std::move(waited).value() : status;
}

}  // namespace

// The sections are fetched one after another, so their waits add up; the sync section alone may
// poll for several seconds.
PageAnswer account_details(Account& account) {
  PageAnswer details{{"stage", "details"}};
  details["sync"] = sync_section(account);
  const std::optional<uint64_t> bytes = folder_bytes(daemon::shell_data_dir());
  details["local_bytes"] = bytes ? ordered_json(*bytes) : ordered_json(nullptr);
  auto snapshots = account::list_snapshots(account);
  details["snapshots"] = snapshots.ok() ? std::move(snapshots).value() : error_section(snapshots.error().display());
  auto apps = list_relay_clients(account);
  details["apps"] = apps.ok() ? std::move(apps).value() : error_section(apps.error().display());
  const std::optional<std::string> device = account::device_fingerprint(account);
  details["this_device"] = device ? ordered_json(*device) : ordered_json(nullptr);
  details["partitions"] = daemon_section("tavelquorn/partition_list");
  details["teams"] = teams_section(account);
  return details;
}

SyncWait daemon_sync_wait() {
  return SyncWait{
      [](const std::string& method) { return local_daemon_call(method, std::nullopt); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

// Fails just when the request for a round fails. If no answer is recognised in twelve polls of 750
// ms, about nine seconds plus the calls, the last status read is returned with answered false.
Result<AskedRound, std::string> sync_round_asked(const SyncWait& wait) {
  // A missing, non-integer or negative count is treated as none, so that it is not compared as a
  // real one.
  const auto count_of = [](const ordered_json& status, const char* member) -> std::optional<int64_t> {
    if (!status.is_object()) return std::nullopt;
    auto it = status.find(member);
    if (it == status.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
    return it->get<int64_t>();
  };
  // This baseline must be read before sync_now: a quick round could otherwise end first and look
  // like the old state. If the read fails, the first "ok" or "idle" status is accepted when no
  // round number is given.
  std::optional<int64_t> before;
  ordered_json first_status = nullptr;
  if (auto first = wait.call("tavelquorn/sync_status"); first.ok()) {
    first_status = std::move(first).value();
    before = count_of(first_status, "last_sync_unix");
  }
  TQ_ASSIGN_OR_RETURN(const ordered_json asked, wait.call("tavelquorn/sync_now"));
  const std::optional<int64_t> round_asked = count_of(asked, "round_asked");
  AskedRound outcome{nullptr, false};
  for (int round = 0; round < 12 && !outcome.answered; ++round) {
    wait.pause(std::chrono::milliseconds(750));
    auto read = wait.call("tavelquorn/sync_status");
    // A failed read gives a null status, which matches no case below, so polling simply goes on.
    outcome.status = read.ok() ? std::move(read).value() : ordered_json(nullptr);
    const ordered_json& status = outcome.status;
    const ordered_json state = status.is_object() ? status.value("state", ordered_json()) : ordered_json();
    // In these states the wait ends at once, whether or not a round number was given.
    if (state == "off" || state == "unavailable") {
      outcome.answered = true;
    } else if (round_asked) {
      // A round that began before the request was made is not its answer,
      // however it ended.
      const std::optional<int64_t> told = count_of(status, "round");
      // With round 7 asked for, a status telling 6 keeps the wait going, while 7 or a later 8 ends
      // it.
      outcome.answered = told && *told >= *round_asked;
    } else if (state == "error") {
      outcome.answered = true;
    } else if (state == "idle") {
      // The skip published before the round asked for is not its answer.
      outcome.answered = status != first_status;
    } else if (state == "ok") {
      const std::optional<int64_t> now = count_of(status, "last_sync_unix");
      // With a last sync of 1000 before the request, an "ok" still telling 1000 is the old round
      // and 1060 is a new one.
      outcome.answered = !before || now != before;
    }
  }
  return outcome;
}

// Drops the answered flag, so the caller cannot tell a finished round from a wait that ran out,
// and must expect a null status after a failed last read.
Result<ordered_json, std::string> sync_state(const SyncWait& wait) {
  TQ_ASSIGN_OR_RETURN(AskedRound asked, sync_round_asked(wait));
  return std::move(asked.status);
}

}  // namespace tq::account_pages
