// The Setup window's program side: the page's initial state (recent use
// from the usage log, the account's sign-in, the "Don't show this again"
// choice and which data folder the entries serve), the AI clients'
// locations every entry the tray writes is built from, the client rows
// pushed after each action, the guide's record in setup_guide.json with
// the start-up decision, the page built from its asset, and the reading of
// the messages the page posts. Reads the usage log and account.json;
// writes only setup_guide.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "client_config/client_paths.h"
#include "tray/tray_context.h"
#include "tray/tray_event.h"

namespace tq::tray {

using Json = nlohmann::ordered_json;

struct GuideState {
  bool dismissed = false;
  bool was_linked = false;
  bool operator==(const GuideState&) const = default;
};

GuideState load_setup_guide_state(const fs::path& account_dir);
Status<std::string> save_setup_guide_state(const fs::path& account_dir, const GuideState& state);
Status<std::string> set_setup_guide_dismissed(const fs::path& account_dir, bool dismissed);
bool should_open_setup_guide(const fs::path& account_dir);

struct AccountFacts {
  bool signed_in = false;
  std::optional<std::string> email;
};
AccountFacts read_account_facts(const fs::path& account_dir);

// The Setup page's id for a usage-log client name, or none.
std::optional<std::string> setup_id_for_client_name(std::string_view name);

// The AI clients' locations for the `tavelquorn_stdio` at `stdio`, with
// the entries written from them serving the tray's data folder (named in
// them as TAVELQUORN_DIR where a client would not find it by itself); none
// without a home folder.
std::optional<client_config::ClientPaths> tray_client_paths(const fs::path& stdio, const fs::path& data_dir);

// Besides the guide's own keys, "entryStore": the sentence that says which
// data folder the entries serve, or null where they serve the one a client
// reaches with nothing naming one.
Json setup_initial_state(const fs::path& data_dir, const fs::path& account_dir);
Json client_setup_row(const std::string& client_id, const std::optional<client_config::ClientPaths>& paths,
                      const ServiceAddresses& addresses);

// The page: every "__PLATFORM__" replaced by "linux", every "__INITIAL__"
// by the state's JSON with "</" written "<\/", and "__NONCE__" by the
// nonce that the page's content security policy lets run.
std::string build_setup_page(const Json& initial_state, const std::string& nonce);
// The page as the program carries it (setup_page.html). Every text that
// comes from outside the page (the daemon's label, an e-mail address, the
// rows' states and messages) is drawn with textContent, never as markup,
// and the content security policy lets only this page's own nonce-marked
// script and style run.
std::string_view setup_page_html();

// What a text the Setup page posted becomes; none: it is dropped.
std::optional<TrayEvent> setup_page_message(const std::string& text);

// The JSON text of a message to a page. Outside text (a folder, a name, an
// answer) may hold bytes that are not UTF-8: each such byte is written as a
// replacement character, so that no byte sequence can fail a message or end
// the program.
std::string page_json(const Json& value);

// "window.<function> && window.<function>(<json>)": the first for a message
// already written as JSON text, the second writes the value with page_json.
std::string page_call(const std::string& function, const std::string& json_text);
std::string page_call(const std::string& function, const Json& value);

inline constexpr char kHomeUnresolved[] = "TavelQuorn couldn't resolve this computer's home directory.";

}  // namespace tq::tray
