// The addresses the studio's two views may show and the page may open: the
// screens origin of the studio's own page, one preview origin per project,
// the preview host a request names, and the allow-list of links the page
// may open in the browser. Pure functions of texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::studio_app {

inline constexpr std::string_view kScreensScheme = "tqstudio";
inline constexpr std::string_view kPreviewScheme = "tqpreview";
// The screens origin; the page lives at its "/index.html".
inline constexpr std::string_view kScreensOrigin = "tqstudio://localhost";
// The product's two web domains: the account service's and the hosted
// sites'.
inline constexpr std::string_view kAccountWebDomain = "tavelquorn.com";
inline constexpr std::string_view kSitesWebDomain = "tavelquorn.site";
inline constexpr std::string_view kHelpPage = "https://tavelquorn.com/live-help.html";

// The address equals the screens origin or continues it with "/".
bool is_studio_origin(std::string_view address);
// "tqpreview://<slug>.localhost".
std::string preview_origin(std::string_view slug);
// The address is the slug's preview origin, with or without trailing "/",
// or continues it with "/".
bool is_preview_origin_url(std::string_view address, std::string_view slug);
// The slug a preview request's host names: "<slug>.localhost", also
// behind "tqpreview.", letters in any ASCII case; none otherwise.
std::optional<std::string> preview_slug_from_host(std::string_view host);
// An https address on one of the product's web domains or below one, with
// no user part, blank, control character or backslash anywhere.
bool is_allowed_link(std::string_view address);

// The preview view may go to about:blank, data: and blob: addresses and to
// the shown project's origin (no project shown: none).
bool preview_may_navigate(std::string_view address, const std::optional<std::string>& shown_slug);
// A page in the preview asks for a new window: https addresses go to the
// system browser; about: is let through to the view's own policy; anything
// else, data: popups included, is refused.
enum class NewWindow { kRefuse, kOpenInBrowser };
NewWindow preview_new_window(std::string_view address);

}  // namespace tq::studio_app
