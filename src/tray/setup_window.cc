/*
 * Gathers what the Setup page shows and reads back what the page posts. setup_initial_state joins
 * the usage log, the account record and the guide record into one JSON value, and build_setup_page
 * writes that value into the HTML; later changes reach the page as script text from page_call. In
 * the other direction, setup_page_message turns a posted text into an event or drops it. Nothing
 * is cached between calls: the records are read from disk again each time, and a missing or
 * malformed one counts as its defaults.
 */
#include "tray/setup_window.h"

#include "base/atomic_file.h"
#include "base/text.h"
#include "client_config/client_id.h"
#include "client_config/client_setup.h"
#include "client_config/client_setup_state.h"
#include "client_config/entry_store.h"
#include "client_config/recent_clients.h"
#include "tray/text_helpers.h"

namespace tq::tray {
namespace {

constexpr char kGuideFile[] = "setup_guide.json";

// Fixed wording for one client's row. A null install_label means the client has no label of its
// own.
struct RowCopy {
  const char* id;
  const char* card;
  const char* install_label;
};

// Looked up with the same id that client_setup_row gives to parse_client_id, so the spelling has
// to match there too. An id without a row here gets an empty card.
constexpr RowCopy kRows[] = {
    {"claude-code", "Adds TavelQuorn tools and automatic memory recall to Claude Code.", "Set up Claude Code"},
    // Its card follows its state (claude_desktop_card).
    {"claude-desktop", "", nullptr},
    {"cursor", "Connects Cursor to your local TavelQuorn memory.", "Set up Cursor"},
    {"chatgpt",
     "ChatGPT connects through TavelQuorn's hosted relay. It needs a free TavelQuorn account; set it up from the "
     "Setup guide.",
     nullptr},
    {"devin-desktop", "Adds TavelQuorn to Devin Desktop's MCP servers.", "Set up Devin Desktop"},
    {"cline", "Adds TavelQuorn to Cline's MCP servers.", "Set up Cline"},
    {"gemini-cli", "Adds TavelQuorn to Gemini CLI's user settings.", "Set up Gemini CLI"},
    {"codex", "Adds TavelQuorn to Codex CLI's config.toml.", "Set up Codex CLI"},
    {"antigravity", "Adds TavelQuorn to Antigravity's MCP servers.", "Set up Antigravity"},
};

// The pointer leads into the static table, so it stays valid; an unknown id gives null.
const RowCopy* row_copy(const std::string& id) {
  for (const RowCopy& row : kRows) {
    if (id == row.id) return &row;
  }
  return nullptr;
}

// Claude Desktop's card says what its state holds: only a configuration
// with this system's entry makes TavelQuorn available there.
std::string claude_desktop_card(client_config::ClientSetupState state) {
  using client_config::ClientSetupState;
  // kDetected and kNotLocal leave the switch and share the sentence below it.
  switch (state) {
    case ClientSetupState::kSetUp: return "TavelQuorn is available in Claude Desktop as a local MCP server.";
    case ClientSetupState::kNotDetected:
      return "Claude Desktop was not found on this computer. If you install it later, come back here to connect it.";
    case ClientSetupState::kNeedsUpdate:
      return "Claude Desktop's TavelQuorn entry is out of date. Repair connection updates it.";
    case ClientSetupState::kDetected:
    case ClientSetupState::kNotLocal:
      break;
  }
  return "Claude Desktop is installed but does not list TavelQuorn yet. Repair connection adds it.";
}

// The addresses are woven in from ServiceAddresses, so the instructions follow whatever addresses
// the tray was given.
std::string chatgpt_explanation(const ServiceAddresses& addresses) {
  return "ChatGPT connects to TavelQuorn, but not through this window - there is no local config file to write for "
         "it. Open the TavelQuorn menu (from its icon in the top bar or the panel's tray) and choose Connect to "
         "ChatGPT on each computer you want ChatGPT to reach, then add " +
         addresses.relay_connector_without_scheme() + " as a custom connector in ChatGPT. ChatGPT sends you to " +
         addresses.account_web_host() +
         " to sign in to your TavelQuorn account, where you pick the computer. If you use TavelQuorn on more than "
         "one computer, give each one a different name so you can tell them apart in that list. The connection runs "
         "through a small hosted relay that forwards each request to the computer you picked; the relay does not "
         "write request or answer content to disk. Claude Desktop, Claude Code and Cursor skip the relay entirely "
         "and talk to TavelQuorn directly.";
}

}  // namespace

// Each key is taken on its own: a wrong type in one leaves that field at false and still reads the
// other.
GuideState load_setup_guide_state(const fs::path& account_dir) {
  GuideState state;
  auto text = base::read_file(account_dir / kGuideFile);
  if (!text.ok()) return state;
  // With exceptions turned off, broken JSON gives a discarded value, which the is_object test then
  // rejects.
  const Json value = Json::parse(text.value(), nullptr, false);
  if (!value.is_object()) return state;
  // contains has to come first, because [] with a missing key is undefined on a const Json, and
  // get<bool> throws on another type.
  if (value.contains("dismissed") && value["dismissed"].is_boolean()) state.dismissed = value["dismissed"].get<bool>();
  if (value.contains("was_linked") && value["was_linked"].is_boolean()) {
    state.was_linked = value["was_linked"].get<bool>();
  }
  return state;
}

Status<std::string> save_setup_guide_state(const fs::path& account_dir, const GuideState& state) {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing; a folder that already exists is no
  // error.
  fs::create_directories(account_dir, ec);
  if (ec) return make_err("couldn't create " + account_dir.string() + ": " + ec.message());
  const Json value{{"dismissed", state.dismissed}, {"was_linked", state.was_linked}};
  // Mode 0600 lets just the file's owner read and write it.
  auto written = base::write_file_atomic(account_dir / kGuideFile, value.dump(), {.mode = 0600});
  if (!written.ok()) return make_err(written.error().message());
  return {};
}

// Loads before saving so that was_linked survives. Writing a fresh record would reset it to false,
// and should_open_setup_guide could then miss a sign-out.
Status<std::string> set_setup_guide_dismissed(const fs::path& account_dir, bool dismissed) {
  GuideState state = load_setup_guide_state(account_dir);
  state.dismissed = dismissed;
  return save_setup_guide_state(account_dir, state);
}

AccountFacts read_account_facts(const fs::path& account_dir) {
  AccountFacts facts;
  auto text = base::read_file(account_dir / "account.json");
  if (!text.ok()) return facts;
  const Json value = Json::parse(text.value(), nullptr, false);
  if (!value.is_object()) return facts;
  // A null account_id counts as signed out; a value of any other type counts as signed in.
  facts.signed_in = value.contains("account_id") && !value["account_id"].is_null();
  if (value.contains("email") && value["email"].is_string()) facts.email = value["email"].get<std::string>();
  return facts;
}

// A dismissal lapses when an account that was linked is gone. Example: dismissed and was_linked
// are both true and the account is now signed out, so kept is false, {false, false} is saved and
// the guide opens. Dismissed again, the record is {true, false}, kept is true and the guide stays
// shut.
bool should_open_setup_guide(const fs::path& account_dir) {
  const bool signed_in = read_account_facts(account_dir).signed_in;
  const GuideState state = load_setup_guide_state(account_dir);
  const bool kept = state.dismissed && (signed_in || !state.was_linked);
  // Written just when the sign-in has changed. A failed save is ignored: the answer is already
  // worked out, and the next call sees the same change again.
  if (signed_in != state.was_linked) (void)save_setup_guide_state(account_dir, {kept, signed_in});
  return !signed_in && !kept;
}

// Matches parts of the name without regard to ASCII case, and the order of the tests decides.
// "OpenAI-Codex" becomes "openai-codex", misses "openai-mcp" and "chatgpt", and matches "codex"
// before the bare "openai" test can claim it for chatgpt.
std::optional<std::string> setup_id_for_client_name(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  const auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("claude-code") || has("claude code")) return "claude-code";
  if (has("claude-ai") || has("claude desktop") || has("claude-desktop")) return "claude-desktop";
  if (has("cursor")) return "cursor";
  if (has("antigravity")) return "antigravity";
  if (has("connectors-manager") || has("grok")) return "grok";
  if (has("openai-mcp") || has("chatgpt")) return "chatgpt";
  if (has("codex")) return "codex";
  if (has("openai")) return "chatgpt";
  return std::nullopt;
}

std::optional<client_config::ClientPaths> tray_client_paths(const fs::path& stdio, const fs::path& data_dir) {
  std::optional<client_config::ClientPaths> paths =
      client_config::ClientPaths::discover(stdio, client_config::ClientEnv::from_process());
  // Set here because discover is not given the data folder.
  if (paths) paths->entry_store = client_config::entry_store_for(data_dir);
  return paths;
}

Json setup_initial_state(const fs::path& data_dir, const fs::path& account_dir) {
  Json seen = Json::object();
  // A log that fails to open, or is absent, leaves "seen" empty and the rest of the state is still
  // built.
  if (auto log = client_config::open_usage_log(data_dir); log.ok() && log.value()) {
    if (auto recent = log.value()->recent_clients(); recent.ok()) {
      for (const auto& [name, ms] : recent.value()) {
        const auto id = setup_id_for_client_name(name);
        if (!id) continue;
        // Several log names can share one id, so the latest time wins: "claude-ai" at 100 and
        // "claude desktop" at 250 leave 250 for claude-desktop. The contains test must run first,
        // since [] would insert a null that get cannot read as a number.
        if (!seen.contains(*id) || seen[*id].get<int64_t>() < ms) seen[*id] = ms;
      }
    }
  }
  const AccountFacts account = read_account_facts(account_dir);
  Json state;
  state["seen"] = std::move(seen);
  state["signedIn"] = account.signed_in;
  state["email"] = account.email ? Json(*account.email) : Json(nullptr);
  state["dismissed"] = load_setup_guide_state(account_dir).dismissed;
  const std::optional<std::string> served = client_config::served_store_notice(client_config::entry_store_for(data_dir));
  state["entryStore"] = served ? Json(*served) : Json(nullptr);
  return state;
}

// Builds the full row from the client's present setup state, so calling it after an action shows
// what that action left behind.
Json client_setup_row(const std::string& client_id, const std::optional<client_config::ClientPaths>& paths,
                      const ServiceAddresses& addresses) {
  const auto id = client_config::parse_client_id(client_id);
  const RowCopy* copy = row_copy(client_id);
  Json row;
  row["client"] = client_id;
  row["displayName"] = id ? std::string(client_config::client_display_name(*id)) : client_id;
  row["cardCopy"] = copy ? copy->card : "";
  // This early row carries the same keys as a full one, with no action and no button.
  if (!paths || !id) {
    row["state"] = "unknown (couldn't resolve this computer's home directory)";
    row["action"] = nullptr;
    row["buttonLabel"] = nullptr;
    row["canOpenConfigLocation"] = false;
    row["canAddToProject"] = false;
    row["explanation"] = nullptr;
    row["message"] = nullptr;
    return row;
  }
  using client_config::ClientId;
  using client_config::ClientSetupState;
  // ChatGPT has no local configuration to inspect, so its state is fixed here.
  const ClientSetupState state =
      *id == ClientId::kChatGpt ? ClientSetupState::kNotLocal : client_config::client_setup_state(*id, *paths);
  row["state"] = std::string(client_config::client_setup_state_text(state));
  // Replaces the empty card text from kRows.
  if (*id == ClientId::kClaudeDesktop) row["cardCopy"] = claude_desktop_card(state);
  // Stays null, meaning no button, unless a branch below sets it.
  Json button = nullptr;
  if (*id == ClientId::kChatGpt) {
    row["action"] = "unavailable";
  } else if (*id == ClientId::kClaudeDesktop) {
    row["action"] = "repair";
    // No button when the entry is already in place or Claude Desktop was not found.
    if (state == ClientSetupState::kDetected || state == ClientSetupState::kNeedsUpdate ||
        state == ClientSetupState::kNotLocal) {
      button = "Repair connection";
    }
  } else {
    row["action"] = "install";
    if (state == ClientSetupState::kSetUp) {
      button = "Reinstall";
    } else if (state == ClientSetupState::kNeedsUpdate) {
      button = "Update";
    } else {
      // Reached for the remaining states, including a client that was not detected. Cursor, for
      // example, gets "Set up Cursor".
      button = copy && copy->install_label ? copy->install_label : "Set up";
    }
  }
  row["buttonLabel"] = std::move(button);
  row["canOpenConfigLocation"] = *id == ClientId::kClaudeDesktop;
  row["canAddToProject"] = *id == ClientId::kCursor;
  row["explanation"] = *id == ClientId::kChatGpt ? Json(chatgpt_explanation(addresses)) : Json(nullptr);
  row["message"] = nullptr;
  return row;
}

std::string build_setup_page(const Json& initial_state, const std::string& nonce) {
  std::string page(setup_page_html());
  std::string state = page_json(initial_state);
  // Inside a script element "</" could begin a closing tag, for example from an e-mail address. In
  // a JSON string "<\/" reads back as the same text.
  replace_all(state, "</", "<\\/");
  replace_all(page, "__PLATFORM__", "linux");
  replace_all(page, "__NONCE__", nonce);
  // Filled in last, so that a state text which happens to contain "__NONCE__" or "__PLATFORM__" is
  // not rewritten by the other replacements.
  replace_all(page, "__INITIAL__", state);
  return page;
}

// Three forms are understood: a JSON object goes on whole, "setup:dismiss:1" becomes the command
// "dismiss:1", and "install:cursor" becomes the action "install" for "cursor". The "setup:" test
// has to precede the split, because "setup" is not among the accepted actions.
std::optional<TrayEvent> setup_page_message(const std::string& text) {
  if (!text.empty() && text[0] == '{') return SetupAccountRequest{text};
  if (text.starts_with("setup:")) return SetupCommand{text.substr(6)};
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string action = text.substr(0, colon);
  const std::string client = text.substr(colon + 1);
  if (action != "pull" && action != "install" && action != "addproject" && action != "repair" && action != "openloc") {
    return std::nullopt;
  }
  // Checked here so that a SetupAction from the page names a client the program knows.
  if (!client_config::parse_client_id(client)) return std::nullopt;
  return SetupAction{action, client};
}

// The default error handler would throw on bytes that are not UTF-8. The -1 keeps the text on one
// line.
std::string page_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The guard makes the call do nothing while the page has not defined the function. json_text is
// pasted in as script source, so it must already be valid JSON.
std::string page_call(const std::string& function, const std::string& json_text) {
  return "window." + function + " && window." + function + "(" + json_text + ")";
}

// A std::string argument picks the overload above and is pasted without quotes; wrap it in Json to
// send it as a string.
std::string page_call(const std::string& function, const Json& value) { return page_call(function, page_json(value)); }

}  // namespace tq::tray
