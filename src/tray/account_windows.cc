/*
 * Connects the account and keys windows to their page code: page builders supply the HTML, and
 * answer functions pass a page's message on and return the reply text. It also stops relay sharing
 * for a signed-in account.
 */
#include "tray/account_windows.h"

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account_pages/account_page.h"
#include "account_pages/account_page_ops.h"
#include "account_pages/keys_page.h"
#include "account_pages/relay_clients.h"
#include "local_state/well_known_paths.h"
#include "tray/setup_window.h"
#include "tray/text_helpers.h"

namespace tq::tray {

std::string account_page_answer(const std::filesystem::path& account_dir, const std::string& message) {
  // Answers carry text from the service and other people.
  return page_json(account_pages::handle_account_page_message(account_dir, message));
}

std::string keys_page_answer(const std::filesystem::path& account_dir, const account_pages::KeysPageMessage& message) {
  return account_pages::keys_page_op(account_dir, message);
}

// No value means either that nobody is signed in, so there is nothing to stop, or that stopping
// worked. A text is the failure to display, from opening the account or from the stop itself.
std::optional<std::string> stop_relay_sharing_remotely(const std::filesystem::path& account_dir) {
  if (!read_account_facts(account_dir).signed_in) return std::nullopt;
  auto opened = account::Account::open(account_dir);
  if (!opened.ok()) return opened.error().display();
  auto stopped = account_pages::stop_relay_sharing(opened.value(), daemon::shell_data_dir());
  if (!stopped.ok()) return stopped.error().display();
  return std::nullopt;
}

// The string argument is ignored, so the page is the same for any value.
PageWindow account_window_page(const std::string&) {
  return {"TavelQuorn Account", 520, 620, 0, 0, std::string(account_pages::account_page_html()), {}, {}};
}

PageWindow keys_window_page(const std::string&) {
  return {"TavelQuorn Keys", 520, 600, 0, 0, std::string(account_pages::keys_page_html()), {}, {}};
}

}  // namespace tq::tray
