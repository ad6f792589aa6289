// The tray icon's menu as data: every item with its label, id, enabled and
// checked flags and submenus, built whole from the data folder, the account
// folder and the AI clients' configuration at each rebuild (nothing of an
// older menu is kept), plus the icon's tooltip. The facts are gathered from
// disk in one step and turned into items in another, so the wording can be
// checked on facts alone. Reads the data folder's files and listing, the
// account's key list and the clients' configuration files; writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_state/connector_registry.h"
#include "records/client_identity.h"
#include "tray/relay_sharing.h"
#include "tray/tray_event.h"

namespace tq::tray {

namespace fs = std::filesystem;

struct MenuItem {
  enum class Kind { kAction, kCheck, kSeparator, kSubmenu };
  Kind kind = Kind::kAction;
  std::string label;
  std::string id;  // empty: no command
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

using TrayMenu = std::vector<MenuItem>;

// The announcement and toggle key of a known client: its name, a NUL and
// its program path (nothing after the NUL when none is known).
std::string client_key(const std::string& name, const std::optional<std::string>& host_exe);
// "client-toggle:" + the client's key.
std::string client_toggle_id(const std::string& name, const std::optional<std::string>& host_exe);

struct SegmentFacts {
  bool listed = false;                       // the folder could be listed
  std::optional<uint64_t> newest_segment_ms;  // newest .tqseg last-write time
  uint64_t bytes_on_disk = 0;
};

struct MenuFacts {
  bool store_held = false;
  // The reason of the daemon's last failed start, while nothing holds the
  // store.
  std::optional<std::string> start_failure;
  size_t keys_needed = 0;
  Result<daemon::ConnectorList, std::string> registry = daemon::ConnectorList{};
  std::optional<UpdateInfo> pending_update;
  std::set<std::string> removing;
  SegmentFacts segments;
  uint64_t now_unix_ms = 0;
  // None: the clients' configuration locations could not be resolved.
  std::optional<std::pair<int, int>> clients_ready_needs;
  RelaySharingState sharing;
  std::optional<records::ClientIdentitySettings> identity;  // none: unreadable
  bool reasoning_enabled = false;
  bool keep_reasoning_loaded = false;
  size_t recent_forgets = 0;
};

// Reads everything a build needs. `clients_line` comes from the clients'
// configuration locations (client_admission.h); the sharing state from the
// relay supervisor.
MenuFacts gather_menu_facts(const fs::path& data_dir, const fs::path& account_dir,
                            const std::optional<UpdateInfo>& pending_update, const std::set<std::string>& removing,
                            uint64_t now_unix_ms, std::optional<std::pair<int, int>> clients_ready_needs,
                            RelaySharingState sharing);

TrayMenu compose_tray_menu(const MenuFacts& facts);

// "TavelQuorn; <n> vault(s)\n<data folder>".
std::string tray_tooltip(const fs::path& data_dir);

// The menu as indented lines, for logs and tests: one line per item, two
// blanks per submenu level, "---" for a separator, "[x] "/"[ ] " before a
// check item, " (disabled)" after a disabled one and " <id>" after an id.
std::string menu_text(const TrayMenu& menu);

// Shown parts of the menu, exposed for their edge cases.
std::string age_text(uint64_t newest_ms, uint64_t now_ms);
std::string size_text(uint64_t bytes);
std::string shortened_root(const std::string& root);
std::string clients_line(const std::optional<std::pair<int, int>>& ready_needs);

// Both texts reduced to their letters and digits in lower case are not
// empty and are equal, or one contains the other: how a token label is
// matched with a client name.
bool same_program_path(const std::string& a, const std::string& b);

}  // namespace tq::tray
