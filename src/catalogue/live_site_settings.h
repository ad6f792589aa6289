// Fixed addresses of the hosted-site service ("TavelQuorn Live") that the
// tool texts name: the domain sites are published under (also what the site
// address check strips), the help page on domains and the account's storage
// settings page. They belong to the deployment, not to any one user.
#pragma once

#include <string>
#include <string_view>

namespace tq::catalogue {

inline constexpr std::string_view kLiveSiteDomain = "tavelquorn.site";
inline constexpr std::string_view kLiveDomainsHelpUrl = "https://tavelquorn.com/live-help.html#domains";
inline constexpr std::string_view kLiveStorageSettingsUrl = "https://tavelquorn.com/account/storage";

// The description of live_site_delete's `name`, which names the domain.
inline std::string_view live_site_delete_name_text() {
  static const std::string text =
      "The site's address name (the part before ." + std::string(kLiveSiteDomain) + "), as `live_sites` lists it.";
  return text;
}

}  // namespace tq::catalogue
