// The builder window's rules: the account service's web application shown
// in the tray, navigation kept inside it (other https links go to the
// browser, everything else is refused), the one message it may post
// ("live-token", only from the web application over https), and the
// scripts that hand it a short-lived Live sign-in. The scripts check the
// page's origin and path themselves, and the origin they compare with is
// written as a JavaScript string literal, so no text of the address can
// break out of it. Reads the account folder for the sign-in.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "tray/tray_context.h"

namespace tq::tray {

enum class BuilderNavigation { kAllow, kOpenInBrowser, kRefuse };

BuilderNavigation builder_navigation(const ServiceAddresses& addresses, const std::string& uri);
// A new window: opened in the browser when it is https, never in the tray.
bool builder_new_window_opens_browser(const std::string& uri);
// Whether a view at `uri` shows the web application over https.
bool builder_shows_web_app(const ServiceAddresses& addresses, const std::string& uri);
bool builder_message_accepted(const ServiceAddresses& addresses, const std::string& text, const std::string& page_uri);

inline constexpr char kBuilderInitScript[] = "window.__tqDesktop = true;";
inline constexpr char kNotSignedIn[] = "this computer isn't signed in to a TavelQuorn account";

std::string builder_token_script(const ServiceAddresses& addresses, const std::string& token);
std::string builder_error_script(const ServiceAddresses& addresses, const std::string& error);

Result<std::string, std::string> builder_sign_in_token(const std::filesystem::path& account_dir);

// `text` as a JSON string literal (which JavaScript reads the same way),
// with "<", ">", "&" and the line separators U+2028 and U+2029 escaped too.
std::string script_string(const std::string& text);

}  // namespace tq::tray
