/*
 * Reports the state of one store and its daemon, either as JSON or as text for a person.
 * print_status first gathers everything (lock, daemon probe, programs, clients, settings on disk,
 * last failed start) and only then chooses the form, so both describe the same findings. The probe
 * and the lock together decide a status word and an exit code, which do not depend on the form.
 * Problems in the other parts are shown in their place and leave the exit code alone.
 */
#include "status_report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <system_error>
#include <variant>

#include "admin_session.h"
#include "base/text.h"
#include "client_config/client_paths.h"
#include "client_config/client_setup.h"
#include "daemon_client/daemon_client.h"
#include "local_state/housekeeping_files.h"
#include "output.h"
#include "platform/identity.h"
#include "platform/store_naming.h"
#include "records/daemon_state.h"
#include "records/reasoning_records.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::admin {
namespace {

// The text form lists the programs in this order; JSON sorts them. binaries_object and
// print_status both loop over this list, and the second relies on the first having stored every
// name. The array size must match the entries, as a larger one would add empty names.
constexpr std::array<std::string_view, 8> kStatusProgramNames = {
    "tavelquorn_stdio",  "tavelquorn_daemon", "tavelquorn_folders",   "tavelquorn_tray",
    "tavelquorn_backup", "tavelquorn_inbox",  "tavelquorn_uninstall", "tavelquorn_reembed"};

// The word is the "status" of the JSON report; the number is what print_status returns as the exit
// code.
struct Outcome {
  std::string word;
  int exit_code;
};

// What the daemon answered comes first, and the lock decides only when the probe is neither
// running nor unreachable. A held lock then means that some process has the store but does not
// serve it: degraded, 3. A free lock means not_running, 1. The text branches in print_status
// follow the same order and must stay in step.
Outcome outcome_of(const DaemonProbe& probe, bool lock_held) {
  if (std::holds_alternative<ProbeRunning>(probe)) return {"running", 0};
  if (std::holds_alternative<ProbeUnreachable>(probe)) return {"unreachable", 2};
  return lock_held ? Outcome{"degraded", 3} : Outcome{"not_running", 1};
}

// Returns either one boolean per program or a single "error" member, and print_status tells the
// two apart by that name, so no program in the list may be called "error".
Json binaries_object() {
  Json binaries = Json::object();
  for (std::string_view name : kStatusProgramNames) {
    auto path = sibling_program_path(name);
    // A failed lookup concerns this program's own path, so it would fail for every name; what was
    // gathered is dropped for the one error.
    if (!path.ok()) return Json{{"error", path.error()}};
    std::error_code ec;
    binaries[std::string(name)] = fs::exists(path.value(), ec);
  }
  return binaries;
}

// Display name -> state text for the entries of `store`; empty when no
// home folder or own path.
std::vector<std::pair<std::string, std::string>> client_states(const fs::path& store) {
  std::vector<std::pair<std::string, std::string>> states;
  auto paths = client_config::client_paths_for_this_install();
  // The empty list is what makes the text form say that no home directory could be resolved.
  if (!paths) return states;
  const client_config::EntryStore target = client_config::entry_store_for(store);
  for (client_config::ClientId id : client_config::kAllClients) {
    states.emplace_back(std::string(client_config::client_display_name(id)),
                        client_config::client_state_for_store(id, *paths, target));
  }
  return states;
}

// Ordered JSON keeps insertion order; these two objects list their keys in
// byte order.
Json sorted_object(std::vector<std::pair<std::string, Json>> members) {
  // Strings compare by byte value, so capitals sort before small letters. The members are taken by
  // value because they are sorted here and then moved out.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object = Json::object();
  for (auto& [key, value] : members) object[key] = std::move(value);
  return object;
}

// Each connected folder's files that its walk left out as private, as the
// daemon names them; the JSON form names every one.
void print_private_files(const Json& diagnostics) {
  constexpr size_t kShown = 20;
  const auto connectors = diagnostics.is_object() ? diagnostics.find("connectors") : diagnostics.end();
  // An answer without a connectors array prints nothing, and the checks below skip connectors of
  // an unexpected shape, so odd diagnostics never stop the report.
  if (!diagnostics.is_object() || connectors == diagnostics.end() || !connectors->is_array()) return;
  for (const Json& connector : *connectors) {
    if (!connector.is_object()) continue;
    const auto files = connector.find("private_files");
    if (files == connector.end() || !files->is_array() || files->empty()) continue;
    const auto counted = connector.find("private_files_skipped");
    // The daemon's own count is preferred, as it need not equal the length of the list; the length
    // is used when the count is missing or not an unsigned number.
    const uint64_t count =
        counted != connector.end() && counted->is_number_unsigned() ? counted->get<uint64_t>() : files->size();
    print_line("  folder " + base::displayable_text(json_text_at(connector, {"id"})) + ": " + std::to_string(count) +
               (count == 1 ? " file" : " files") + " left out as private");
    size_t shown = 0;
    for (const Json& file : *files) {
      if (shown == kShown) break;
      // These texts come from file names and the daemon's answer, so they are made displayable
      // before they reach the terminal.
      print_line("    " + base::displayable_escaped_text(json_text_at(file, {"source_uri"})) + ": " +
                 base::displayable_text(json_text_at(file, {"reason"})));
      ++shown;
    }
    // With 25 files, 20 are listed and "and 5 more" follows. The comparison also keeps the
    // unsigned subtraction from wrapping when the count is smaller than the number of lines shown.
    if (count > shown)
      print_line("    and " + std::to_string(count - shown) + " more (tavelquorn_admin status --json names them all)");
  }
}

}  // namespace

Result<fs::path, std::string> sibling_program_path(std::string_view name) {
  auto beside = platform::program_beside_this_one(name);
  if (!beside.ok()) return make_err("couldn't locate this binary's own path: " + beside.error().message);
  return std::move(beside).value();
}

// Uses the largest unit that fits and rounds down: 90'000 ms is "1 minute ago", 7'200'000 ms is "2
// hours ago". A time in the future, as after a clock change, counts as age 0 and gives "0 seconds
// ago" instead of a huge wrapped number.
std::string ago_text(uint64_t past_unix_ms, uint64_t now_unix_ms) {
  const uint64_t age = now_unix_ms > past_unix_ms ? now_unix_ms - past_unix_ms : 0;
  uint64_t number;
  const char* unit;
  if (age < 60'000) {
    number = age / 1'000, unit = "second";
  } else if (age < 3'600'000) {
    number = age / 60'000, unit = "minute";
  } else if (age < 86'400'000) {
    number = age / 3'600'000, unit = "hour";
  } else {
    number = age / 86'400'000, unit = "day";
  }
  return std::to_string(number) + " " + unit + (number == 1 ? "" : "s") + " ago";
}

// Returns the exit code for the state found. An error comes back only when the store's path cannot
// be made canonical; a daemon that is down is a normal result.
Result<int, std::string> print_status(const fs::path& store, bool json) {
  // Taken before the folder is created and the daemon is probed, so the lock and the probe
  // describe slightly different moments. A daemon that answers is reported as running whatever the
  // lock said.
  const bool lock_held = store::is_store_locked(store, store::FileSystem::real());
  const std::optional<uint32_t> holder_pid = store::read_lock_holder_pid(store, store::FileSystem::real());

  // Made as the store makes its folders, closed to other users: the
  // daemon keeps the mode of a folder it finds.
  std::error_code ec;
  if (!fs::exists(store, ec)) (void)store::FileSystem::real().create_dirs(store);
  // The daemon is contacted through the canonical path, while the lock, the settings and the
  // report use the path as it was given.
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + canonical.error().message);

  const DaemonProbe probe = fetch_diagnostics(canonical.value());
  const Outcome outcome = outcome_of(probe, lock_held);
  const Json binaries = binaries_object();
  const auto clients = client_states(store);
  // Read from disk, not from the daemon, so the settings can be shown when nothing is running.
  auto settings = records::read_reasoning_settings(store);
  std::optional<records::StartFailure> start_failure;
  // Looked up only while no daemon answers, as an old failure says nothing useful about one that
  // is running.
  if (!std::holds_alternative<ProbeRunning>(probe)) start_failure = daemon::read_start_failure(store);

  // The JSON form sets the same top-level keys in every state, with null where one does not apply,
  // so a reader need not test for missing keys.
  if (json) {
    Json report = Json::object();
    report["store_dir"] = store.string();
    report["status"] = outcome.word;
    report["lock_held"] = lock_held;
    report["lock_holder_pid"] = holder_pid ? Json(*holder_pid) : Json(nullptr);
    const auto* running = std::get_if<ProbeRunning>(&probe);
    report["diagnostics"] = running ? running->diagnostics : Json(nullptr);
    const auto* unreachable = std::get_if<ProbeUnreachable>(&probe);
    report["error"] = unreachable ? Json(unreachable->message) : Json(nullptr);
    std::vector<std::pair<std::string, Json>> binary_members;
    // The error form goes through the same copy and simply comes out as one "error" member.
    for (auto it = binaries.begin(); it != binaries.end(); ++it) binary_members.emplace_back(it.key(), it.value());
    report["binaries"] = sorted_object(std::move(binary_members));
    std::vector<std::pair<std::string, Json>> client_members;
    for (const auto& [name, state] : clients) client_members.emplace_back(name, state);
    report["clients"] = sorted_object(std::move(client_members));
    if (settings.ok()) {
      report["reasoning_settings"] = Json{{"enabled", settings.value().reasoning_enabled},
                                          {"tier", settings.value().reasoning_tier}};
    } else {
      report["reasoning_settings"] = Json{{"error", settings.error().message}};
    }
    if (start_failure) {
      report["last_start_failure"] = Json{{"reason", start_failure->reason},
                                          {"at_unix_ms", start_failure->at_unix_ms},
                                          {"version", start_failure->version},
                                          {"store_dir", start_failure->store_dir}};
    } else {
      report["last_start_failure"] = nullptr;
    }
    print_json(report);
    return outcome.exit_code;
  }

  print_line("TavelQuorn status; store " + store.string());
  if (lock_held) {
    // The holder's pid is read separately from the lock state and can be absent while the lock is
    // held.
    print_line("  store lock: held (pid " + (holder_pid ? std::to_string(*holder_pid) : "?") + ")");
  } else {
    print_line("  store lock: not held; no process has this store open");
  }
  // Keep these branches in the order of outcome_of, or the text would contradict the exit code.
  if (const auto* running = std::get_if<ProbeRunning>(&probe)) {
    const Json& d = running->diagnostics;
    print_line("  daemon: RUNNING - version " + json_text_at(d, {"version"}) + ", uptime " + uptime_text(d) +
               "s, reasoning tier " + json_text_at(d, {"reasoning_tier", "selected"}) + " (" +
               json_text_at(d, {"reasoning_tier", "source"}) + "), model provisioning " +
               json_text_at(d, {"reasoning_model_provisioning"}));
    print_private_files(d);
  } else if (const auto* unreachable = std::get_if<ProbeUnreachable>(&probe)) {
    print_line("  daemon: UNREACHABLE - " + unreachable->message);
    print_line("    this is a real, specific failure (a stale lock, a permissions/ACL mismatch, or a wedged daemon), "
               "not simply \"not running\"");
  } else if (auto held = lock_held ? daemon_client::held_store_unanswered(canonical.value()) : std::nullopt) {
    // The specific explanation is asked for only when the lock is held; if there is none, the
    // general line below is used.
    print_line("  daemon: DEGRADED - " + *held);
  } else if (lock_held) {
    print_line("  daemon: DEGRADED - the store lock is held but nothing answered the connection attempt cleanly");
  } else if (start_failure) {
    // A recorded start failure changes only the wording here; the outcome is still not_running
    // with exit code 1.
    print_line("  daemon: NOT RUNNING - nothing is listening for this store; its last start failed (below)");
  } else {
    print_line("  daemon: NOT RUNNING - nothing is listening for this store (a clean absence, not an error)");
  }
  // Can follow the unreachable and degraded states too, since the record is read for every state
  // except running.
  if (start_failure) {
    print_line("  last start failure (version " + start_failure->version + ", " +
               ago_text(start_failure->at_unix_ms, store::unix_millis_now()) + "): " + start_failure->reason);
    print_line("    the daemon did not start: fix the cause above and start it again (a store that does not open can be "
               "restored from a backup with tavelquorn_backup restore)");
  }
  if (settings.ok()) {
    print_line(std::string("  reasoning (on disk): ") + (settings.value().reasoning_enabled ? "enabled" : "disabled") +
               " (tier setting: " + settings.value().reasoning_tier + ")");
  } else {
    print_line("  reasoning (on disk): couldn't read reasoning_settings.json: " + settings.error().message);
  }
  print_line("  binaries:");
  if (binaries.contains("error")) {
    print_line("    couldn't check: " + binaries["error"].get<std::string>());
  } else {
    for (std::string_view name : kStatusProgramNames) {
      // The const lookup needs an existing key; binaries_object stored one for each name unless it
      // returned the error form, handled above.
      print_line("    " + std::string(name) + ": " + (binaries[std::string(name)].get<bool>() ? "present" : "MISSING"));
    }
  }
  print_line("  clients:");
  if (clients.empty()) print_line("    (couldn't resolve a home directory to check)");
  for (const auto& [name, state] : clients) print_line("    " + name + ": " + state);
  // Missing programs, unreadable settings and client states do not count here; the code speaks
  // only for the daemon and the lock.
  return outcome.exit_code;
}

}  // namespace tq::admin
