/*
 * Decides where the embedded builder view may navigate, which page message counts, and what script
 * text hands the page its sign-in. The outcome of builder_sign_in_token fits the two script
 * builders: a token goes to one, an error text to the other. Both put their statement inside the
 * same page guard, and no state is kept between calls.
 */
#include "tray/builder_window.h"

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/service_requests.h"
#include "tray/text_helpers.h"

namespace tq::tray {
namespace {

// The page guard both scripts begin with.
std::string guard(const ServiceAddresses& addresses) {
  // The brace opened here is left open, so each script built on this guard must close it itself.
  return "if (location.origin === " + script_string(addresses.account_web_origin) +
         " && location.pathname.indexOf('/app/') === 0) { ";
}

}  // namespace

std::string script_string(const std::string& text) {
  // ASCII-only output is off, so the line separators stay raw UTF-8 bytes for the last two
  // replacements to find. Malformed UTF-8 becomes U+FFFD instead of throwing.
  std::string literal = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  replace_all(literal, "<", "\\u003c");
  replace_all(literal, ">", "\\u003e");
  replace_all(literal, "&", "\\u0026");
  replace_all(literal, "\xE2\x80\xA8", "\\u2028");
  replace_all(literal, "\xE2\x80\xA9", "\\u2029");
  return literal;
}

BuilderNavigation builder_navigation(const ServiceAddresses& addresses, const std::string& uri) {
  // Tested first, because an https address of the application would otherwise match the browser
  // rule below.
  if (uri.starts_with(addresses.builder_app_url())) return BuilderNavigation::kAllow;
  if (uri.starts_with("https://")) return BuilderNavigation::kOpenInBrowser;
  return BuilderNavigation::kRefuse;
}

bool builder_new_window_opens_browser(const std::string& uri) { return uri.starts_with("https://"); }

bool builder_shows_web_app(const ServiceAddresses& addresses, const std::string& uri) {
  return uri.starts_with("https://" + addresses.account_web_host() + "/app/");
}

bool builder_message_accepted(const ServiceAddresses& addresses, const std::string& text, const std::string& page_uri) {
  return text == "live-token" && builder_shows_web_app(addresses, page_uri);
}

std::string builder_token_script(const ServiceAddresses& addresses, const std::string& token) {
  // 540000 ms is nine minutes, counted on the page's clock when the script runs: 12:00 gives
  // 12:09.
  return guard(addresses) + "window.__tqLiveToken = { token: " + script_string(token) +
         ", expires_at: new Date(Date.now() + 540000).toISOString() }; }";
}

std::string builder_error_script(const ServiceAddresses& addresses, const std::string& error) {
  // The match is on the exact text of kNotSignedIn; the wording of other errors never reaches the
  // page.
  const char* kind = error == kNotSignedIn ? "signed_out" : "failed";
  return guard(addresses) + "window.__tqLiveTokenError = '" + kind + "'; }";
}

Result<std::string, std::string> builder_sign_in_token(const std::filesystem::path& account_dir) {
  auto opened = account::Account::open(account_dir);
  if (!opened.ok()) return make_err("couldn't open the TavelQuorn account: " + opened.error().display());
  const account::Account& account = opened.value();
  if (!account.state.account_id || !account.state.device_id) return make_err(std::string(kNotSignedIn));
  auto token = account::fetch_live_token(opened.value());
  if (!token.ok()) return make_err("couldn't get a sign-in for Live: " + token.error().display());
  return std::move(token).value();
}

}  // namespace tq::tray
