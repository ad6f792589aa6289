/*
 * Decides by comparing texts which addresses the two views may show and which links may open in
 * the browser. Origins are matched as a prefix that must end or be followed by "/", and hosts by
 * whole labels, so a longer name that merely begins or ends alike does not pass.
 */
#include "studio_app/web_origins.h"

#include "base/text.h"
#include "studio/project_paths.h"

namespace tq::studio_app {
namespace {

bool is_refused_in_link(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == '\\') return true;
  switch (c) {
    case 0x20: case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The character before the domain must be a dot: "app.tavelquorn.com" is accepted,
// "mytavelquorn.com" is not.
bool on_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

bool is_studio_origin(std::string_view address) {
  return address == kScreensOrigin ||
         (address.starts_with(kScreensOrigin) && address.size() > kScreensOrigin.size() &&
          address[kScreensOrigin.size()] == '/');
}

std::string preview_origin(std::string_view slug) {
  return std::string(kPreviewScheme) + "://" + std::string(slug) + ".localhost";
}

bool is_preview_origin_url(std::string_view address, std::string_view slug) {
  const std::string origin = preview_origin(slug);
  std::string_view trimmed = address;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == origin) return true;
  return address.starts_with(origin) && address.size() > origin.size() && address[origin.size()] == '/';
}

std::optional<std::string> preview_slug_from_host(std::string_view host) {
  std::string lower = base::ascii_lower(host);
  constexpr std::string_view kLabel = ".localhost";
  const std::string scheme_label = std::string(kPreviewScheme) + ".";
  // Ten is the length of ".localhost". A host of just that length leaves an empty slug for
  // is_valid_slug to judge. "tqpreview.Shop.localhost" is lowered, loses its first label and gives
  // "shop".
  if (lower.size() < 10) return std::nullopt;
  if (lower.starts_with(scheme_label)) {
    lower.erase(0, scheme_label.size());
    if (lower.size() < 10) return std::nullopt;
  }
  if (!lower.ends_with(kLabel)) return std::nullopt;
  std::string slug = lower.substr(0, lower.size() - kLabel.size());
  if (!studio::is_valid_slug(slug)) return std::nullopt;
  return slug;
}

bool is_allowed_link(std::string_view address) {
  for (size_t i = 0; i < address.size();) {
    char32_t c = 0;
    const size_t n = base::decode_utf8_at(address, i, c);
    // Text that does not decode is refused, which also keeps the loop from standing still at a
    // step of 0.
    if (n == 0) return false;
    if (is_refused_in_link(c)) return false;
    i += n;
  }
  constexpr std::string_view kHttps = "https://";
  if (!address.starts_with(kHttps)) return false;
  std::string_view authority = address.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.find(':'));
  return on_domain(host, kAccountWebDomain) || on_domain(host, kSitesWebDomain);
}

bool preview_may_navigate(std::string_view address, const std::optional<std::string>& shown_slug) {
  if (address == "about:blank" || address.starts_with("data:") || address.starts_with("blob:")) return true;
  return shown_slug && is_preview_origin_url(address, *shown_slug);
}

NewWindow preview_new_window(std::string_view address) {
  if (address.starts_with("https://")) return NewWindow::kOpenInBrowser;
  return NewWindow::kRefuse;
}

}  // namespace tq::studio_app
