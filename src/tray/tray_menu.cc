/*
 * Builds the tray's menu in two steps. gather_menu_facts reads the data and account folders into
 * one record, adding what its caller passes in, and compose_tray_menu turns that record into a
 * tree of items. The small builders at the top fix which kinds of row can be clicked, and a click
 * is known afterwards only by its item's id string, so the ids here must stay in step with the
 * code that handles them. Nothing is kept between calls: a changed state shows only once both
 * steps run again. menu_text writes the same tree as plain text.
 */
#include "tray/tray_menu.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/text.h"
#include "local_state/recent_forgets.h"
#include "records/reasoning_records.h"
#include "state/user_keys.h"
#include "store/file_system.h"
#include "store/store_lock.h"
#include "tray/source_table.h"
#include "tray/start_failure.h"

namespace tq::tray {
namespace {

using Kind = MenuItem::Kind;

// The braces fill MenuItem by position: kind, label, id, enabled, checked, children. A change to
// the member order would silently swap the two flags here and in the builders below.
MenuItem action(std::string label, std::string id, bool enabled = true) {
  return {Kind::kAction, std::move(label), std::move(id), enabled, false, {}};
}
// A row that only informs: disabled, with an empty id, so there is nothing for a click to name.
MenuItem line(std::string label) { return {Kind::kAction, std::move(label), {}, false, false, {}}; }
// Takes checked before enabled, the reverse of the order in which the item stores them; both are
// bool, so swapped arguments would still compile.
MenuItem check(std::string label, std::string id, bool checked, bool enabled = true) {
  return {Kind::kCheck, std::move(label), std::move(id), enabled, checked, {}};
}
MenuItem separator() { return {Kind::kSeparator, {}, {}, true, false, {}}; }
MenuItem submenu(std::string label, std::vector<MenuItem> children) {
  return {Kind::kSubmenu, std::move(label), {}, true, false, std::move(children)};
}

// Only exactly 1 takes the singular, so 0 gives the plural form.
std::string plural(uint64_t n, const std::string& word, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? word : many);
}

std::string vaults_text(size_t n) { return std::to_string(n) + " vault" + (n == 1 ? "" : "s"); }

// Sums the sizes of the regular files directly in the folder, of whatever type, while the newest
// time comes from .tqseg files alone. Subfolders are not entered. A folder that can't be opened
// returns with listed still false; an error later in the scan ends it and keeps the totals reached
// so far.
SegmentFacts read_segment_facts(const fs::path& data_dir) {
  SegmentFacts facts;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return facts;
  facts.listed = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Links are not followed: only the folder's own regular files count.
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link fails the regular-file test.
    // A file that vanished since it was listed fails the call and is skipped too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    facts.bytes_on_disk += static_cast<uint64_t>(st.st_size);
    if (it->path().extension() == ".tqseg") {
      // Seconds and nanoseconds joined into milliseconds: 12 s and 345,678,901 ns give 12,000 +
      // 345 = 12,345.
      const uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
      if (!facts.newest_segment_ms || ms > *facts.newest_segment_ms) facts.newest_segment_ms = ms;
    }
  }
  return facts;
}

// Connect, Cancel & Retry, Reconnect and Try Again all carry the id connect-chatgpt, so the click
// handler gets the same command whatever the state; only the label differs.
std::vector<MenuItem> sharing_items(const RelaySharingState& state) {
  using S = RelaySharingState::Kind;
  const MenuItem stop = action("Stop Sharing with ChatGPT", "stop-sharing-chatgpt");
  std::vector<MenuItem> items;
  switch (state.kind) {
    case S::kOff:
      items = {action("Connect…", "connect-chatgpt"), separator(), stop};
      break;
    case S::kConnecting:
      items = {line("Connecting to TavelQuorn's relay…"), separator(), action("Cancel & Retry…", "connect-chatgpt"),
               separator(), stop};
      break;
    case S::kReady:
      items = {line("Ready: pick this computer when ChatGPT signs in"), separator(), stop,
               action("Reconnect…", "connect-chatgpt")};
      break;
    case S::kConnected:
      items = {line("Connected; ChatGPT can reach TavelQuorn"), separator(), stop,
               action("Reconnect…", "connect-chatgpt")};
      break;
    // The one state that offers no stop item; signing in comes first here, through the same id as
    // the main menu's Account item.
    case S::kNeedsSignIn:
      items = {line("Sign in to your TavelQuorn account first"), action("Sign In…", "open-account"), separator(),
               action("Try Again…", "connect-chatgpt")};
      break;
    case S::kFailed:
      items = {line("Couldn't connect: " + state.message), action("Try Again…", "connect-chatgpt"), separator(), stop};
      break;
  }
  // Added after the switch, so the guide can be reached in every state.
  items.push_back(action("ChatGPT Setup Guide…", "chatgpt-setup-guide"));
  return items;
}

std::string alnum_lower(const std::string& text);

// One tick box per known client, labelled from the parts that are present. A client foo at
// /bin/foo with the token label bar reads "foo (/bin/foo), token: bar (differs from the name)".
// Settings that couldn't be loaded look the same as an empty list.
std::vector<MenuItem> client_items(const std::optional<records::ClientIdentitySettings>& identity) {
  std::vector<MenuItem> items;
  if (!identity || identity->known.empty()) {
    items.push_back(line("No programs have connected yet"));
  } else {
    for (const records::KnownClient& client : identity->known) {
      std::string label = client.name;
      if (client.host_exe) label += " (" + *client.host_exe + ")";
      if (client.token_label) {
        label += ", token: " + *client.token_label;
        if (!same_program_path(*client.token_label, client.name)) label += " (differs from the name)";
      }
      if (client.decision == records::Decision::kPending) label += " - waiting for your answer";
      // Only a blocked client is unticked; one still waiting for an answer shows a tick along with
      // its note. The id carries both name and program path, so two programs with the same name
      // get separate toggles.
      items.push_back(check(label, client_toggle_id(client.name, client.host_exe),
                            client.decision != records::Decision::kBlocked));
    }
  }
  items.push_back(separator());
  // Always disabled, so it shows the setting without letting the menu change it; with no settings
  // loaded it is unticked.
  items.push_back(check("Require client tokens", "client-require-tokens", identity && identity->require_tokens, false));
  return items;
}

// The cast to unsigned char in the loop matters: std::isalnum is undefined for negative values,
// which bytes above 127 would be where char is signed.
std::string alnum_lower(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

void append_lines(std::string& out, const TrayMenu& menu, int depth) {
  for (const MenuItem& item : menu) {
    out += std::string(static_cast<size_t>(depth) * 2, ' ');
    if (item.kind == Kind::kSeparator) {
      out += "---\n";
      continue;
    }
    if (item.kind == Kind::kCheck) out += item.checked ? "[x] " : "[ ] ";
    out += item.label;
    if (item.kind == Kind::kSubmenu) out += " >";
    if (!item.enabled) out += " (disabled)";
    if (!item.id.empty()) {
      std::string id = item.id;
      // Client toggle ids hold a NUL between name and path; it becomes a bar so that the text
      // stays printable. Only this copy changes, not the item's id.
      std::replace(id.begin(), id.end(), '\0', '|');
      out += " <" + id + ">";
    }
    out += "\n";
    if (item.kind == Kind::kSubmenu) append_lines(out, item.children, depth + 1);
  }
}

}  // namespace

// A loose match: case and punctuation are dropped, then either text may contain the other.
// "My-Tool" and "mytool.exe" become "mytool" and "mytoolexe", which match.
bool same_program_path(const std::string& a, const std::string& b) {
  const std::string x = alnum_lower(a);
  const std::string y = alnum_lower(b);
  // An empty string is found inside every other, so without this test a name made only of
  // punctuation would match anything.
  if (x.empty() || y.empty()) return false;
  return x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

// The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise give one key.
// The key must travel as a std::string, since a C string would end at the NUL.
std::string client_key(const std::string& name, const std::optional<std::string>& host_exe) {
  std::string key = name;
  key.push_back('\0');
  if (host_exe) key += *host_exe;
  return key;
}

std::string client_toggle_id(const std::string& name, const std::optional<std::string>& host_exe) {
  return "client-toggle:" + client_key(name, host_exe);
}

std::string age_text(uint64_t newest_ms, uint64_t now_ms) {
  // A file time ahead of the clock would make the unsigned subtraction below wrap round to a huge
  // age.
  if (newest_ms > now_ms) return "just now";
  const uint64_t seconds = (now_ms - newest_ms) / 1000;
  if (seconds < 60) return "just now";
  // Division rounds down, so 7,199 seconds is still "1 hour ago" and 7,200 becomes "2 hours ago".
  if (seconds < 3600) return plural(seconds / 60, "minute", "minutes") + " ago";
  if (seconds < 86400) return plural(seconds / 3600, "hour", "hours") + " ago";
  return plural(seconds / 86400, "day", "days") + " ago";
}

// Units are powers of 1024. Kilobytes are cut to whole numbers, so 1,536 bytes reads "1 KB", while
// larger sizes keep one decimal: 1,572,864 bytes reads "1.5 MB".
std::string size_text(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (1u << 20)) return std::to_string(bytes / 1024) + " KB";
  if (bytes < (1u << 30)) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1u << 20));
    return text;
  }
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1u << 30));
  return text;
}

std::string shortened_root(const std::string& root) {
  // Counted in characters, so a path is never cut inside one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < root.size();) {
    starts.push_back(i);
    const size_t length = base::utf8_lead_length(static_cast<unsigned char>(root[i]));
    // A byte that can't start a character counts as one by itself, so the loop always moves on,
    // even through malformed text.
    i += length == 0 ? 1 : length;
  }
  if (starts.size() <= 60) return root;
  // starts[29] is where the 30th character begins, so 29 characters are kept in front and 30 at
  // the end; with the ellipsis that makes 60. A path of 61 characters loses its middle two.
  return root.substr(0, starts[29]) + "…" + root.substr(starts[starts.size() - 30]);
}

// The pair is ready first, then needing setup: {2, 1} reads "2 ready · 1 needs setup".
std::string clients_line(const std::optional<std::pair<int, int>>& ready_needs) {
  if (!ready_needs) return "Clients: couldn't locate your home folder";
  return "Clients: " + std::to_string(ready_needs->first) + " ready · " + std::to_string(ready_needs->second) +
         " needs setup";
}

// Each source is read separately, and a failed read doesn't stop the rest: its fields keep their
// defaults, except the registry, whose error text is kept for the menu to show. The time is passed
// in so that the age of the last index and the count of recent forgets are measured from the same
// moment.
MenuFacts gather_menu_facts(const fs::path& data_dir, const fs::path& account_dir,
                            const std::optional<UpdateInfo>& pending_update, const std::set<std::string>& removing,
                            uint64_t now_unix_ms, std::optional<std::pair<int, int>> clients_ready_needs,
                            RelaySharingState sharing) {
  MenuFacts facts;
  facts.store_held = store::is_store_locked(data_dir, store::FileSystem::real());
  // A held store lock is what the menu takes as a running server, so a recorded start failure is
  // looked up only when nobody holds it.
  if (!facts.store_held) {
    if (auto failure = pending_start_failure(data_dir)) facts.start_failure = std::move(failure->reason);
  }
  if (auto keys = state::user_keys::load_index_file(account_dir); keys.ok()) {
    facts.keys_needed = keys.value().wanted.size() + keys.value().asks.size();
  }
  auto registry = daemon::load_connector_registry(data_dir, store::FileSystem::real());
  if (registry.ok()) {
    facts.registry = std::move(registry).value();
  } else {
    facts.registry = make_err(registry.error().to_string());
  }
  facts.pending_update = pending_update;
  facts.removing = removing;
  facts.segments = read_segment_facts(data_dir);
  facts.now_unix_ms = now_unix_ms;
  facts.clients_ready_needs = clients_ready_needs;
  facts.sharing = std::move(sharing);
  if (auto identity = records::load_client_identity(data_dir); identity.ok()) facts.identity = std::move(identity).value();
  if (auto reasoning = records::read_reasoning_settings(data_dir); reasoning.ok()) {
    facts.reasoning_enabled = reasoning.value().reasoning_enabled;
    facts.keep_reasoning_loaded = reasoning.value().keep_reasoning_model_loaded;
  }
  facts.recent_forgets = daemon::RecentForgets::load(data_dir).live(now_unix_ms).size();
  return facts;
}

// Works from the gathered facts and leaves them unchanged. The rows that need the vault list come
// after the registry check.
TrayMenu compose_tray_menu(const MenuFacts& facts) {
  TrayMenu menu;
  if (facts.start_failure && !facts.store_held) {
    menu.push_back(line(start_failure_line(*facts.start_failure)));
  } else {
    menu.push_back(line(std::string("TavelQuorn: ") + (facts.store_held ? "Running" : "Not responding")));
  }
  menu.push_back(action("Copy Diagnostics", "copy-diagnostics"));
  menu.push_back(action("Setup guide…", "open-settings"));
  menu.push_back(action("Account…", "open-account"));
  menu.push_back(action("Build with AI…", "open-builder"));
  std::string keys = "Keys…";
  if (facts.keys_needed > 0) keys += " (" + std::to_string(facts.keys_needed) + " needed)";
  menu.push_back(action(keys, "open-keys"));
  menu.push_back(separator());
  // Without a readable registry the menu ends early, with the reason, the data folder, Add Vault
  // and Quit; the update, statistics, sharing and reasoning rows are left out.
  if (!facts.registry.ok()) {
    menu.push_back(line("Couldn't read connectors.json: " + facts.registry.error()));
    menu.push_back(separator());
    menu.push_back(action("Open TavelQuorn Folder", "open-data-folder"));
    menu.push_back(action("Add Vault…", "add-vault"));
    menu.push_back(line(clients_line(facts.clients_ready_needs)));
    menu.push_back(separator());
    menu.push_back(action("Quit Tray Helper", "quit"));
    return menu;
  }
  const daemon::ConnectorList& entries = facts.registry.value();
  if (facts.pending_update) {
    menu.push_back(action("Update available: v" + facts.pending_update->version + "; Download", "update-available"));
    menu.push_back(separator());
  }
  std::vector<MenuItem> vaults;
  for (const daemon::ConnectorEntry& entry : entries) {
    const std::string& id = entry.connector_id;
    // While a vault is being removed its forget item is relabelled and disabled, so the removal
    // can't be started a second time from this menu.
    const bool removing = facts.removing.contains(id);
    // Vault commands are a verb, a colon and the connector id. Pause and resume share the "pause:"
    // id, so the handler has to learn the current state elsewhere than from the click.
    vaults.push_back(submenu(id + (entry.paused ? " (Paused)" : ""),
                             {line(shortened_root(entry.root)), separator(),
                              action("Show in Files", "reveal:" + id),
                              action(entry.paused ? "Resume Syncing" : "Pause Syncing", "pause:" + id),
                              action("Stop Syncing", "remove:" + id),
                              removing ? action("Remove Vault and Forget Its Contents… (removing…)", "forget:" + id, false)
                                       : action("Remove Vault and Forget Its Contents…", "forget:" + id)}));
  }
  if (entries.empty()) vaults.push_back(line("No vaults yet"));
  vaults.push_back(separator());
  vaults.push_back(action("Add Vault…", "add-vault"));
  std::vector<MenuItem> sources;
  for (const SourceMenuEntry& row : source_menu_table()) {
    sources.push_back(action(row.label, "add-source:" + row.slug));
  }
  vaults.push_back(submenu("Add Source", std::move(sources)));
  menu.push_back(submenu("Vaults", std::move(vaults)));

  std::vector<MenuItem> stats;
  stats.push_back(line(std::string("Memory server: ") + (facts.store_held ? "running" : "not running")));
  // The age row is left out when the folder couldn't be listed or holds no segment yet; the size
  // row below is always shown, as "0 B" when nothing was counted.
  if (facts.segments.listed && facts.segments.newest_segment_ms) {
    stats.push_back(line("Last indexed: " + age_text(*facts.segments.newest_segment_ms, facts.now_unix_ms)));
  }
  stats.push_back(line(vaults_text(entries.size())));
  stats.push_back(line(size_text(facts.segments.bytes_on_disk) + " on disk"));
  menu.push_back(submenu("Usage & Stats", std::move(stats)));

  menu.push_back(line(clients_line(facts.clients_ready_needs)));
  menu.push_back(submenu("Connect to ChatGPT", sharing_items(facts.sharing)));
  menu.push_back(submenu("Connected clients", client_items(facts.identity)));
  menu.push_back(separator());
  menu.push_back(check("Use Reasoning Mode (auto-downloads the model)", "reasoning-enabled", facts.reasoning_enabled));
  menu.push_back(check("Keep Reasoning Model Loaded (~2-4 GB)", "reasoning-keep-loaded", facts.keep_reasoning_loaded));
  menu.push_back(action("Open TavelQuorn Folder", "open-data-folder"));
  menu.push_back(action("Restart TavelQuorn", "restart-tavelquorn"));
  // The count stays visible at zero, but the item is then disabled.
  menu.push_back(action("Undo recent forgets (" + std::to_string(facts.recent_forgets) + ")", "undo-recent-forgets",
                        facts.recent_forgets > 0));
  menu.push_back(action("Free space from forgotten folder data", "reclaim-forgotten-data"));
  menu.push_back(action("Resume syncing a forgotten file...", "resume-forgotten-file"));
  menu.push_back(separator());
  menu.push_back(line(std::string("TavelQuorn v") + kProductVersion));
  menu.push_back(action("Quit Tray Helper", "quit"));
  return menu;
}

// Reads the registry afresh rather than using gathered facts; one that can't be read counts as 0
// vaults here, while the menu shows the error.
std::string tray_tooltip(const fs::path& data_dir) {
  auto registry = daemon::load_connector_registry(data_dir, store::FileSystem::real());
  const size_t n = registry.ok() ? registry.value().size() : 0;
  return "TavelQuorn; " + vaults_text(n) + "\n" + data_dir.string();
}

// One line per item, indented two spaces per level. A ticked client foo without a path comes out
// as "[x] foo <client-toggle:foo|>".
std::string menu_text(const TrayMenu& menu) {
  std::string out;
  append_lines(out, menu, 0);
  return out;
}

}  // namespace tq::tray
