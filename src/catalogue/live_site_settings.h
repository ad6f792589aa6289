// Fixed addresses of the hosted-site service ("TavelQuorn Live") that the
// tool texts name: the domain sites are published under (also what the site
// address check strips), the help page on domains and the account's storage
// settings page. They belong to the deployment, not to any one user.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace tq::catalogue {

inline constexpr std::string_view kLiveSiteDomain = "tavelquorn.site";
inline constexpr std::string_view kLiveDomainsHelpUrl = "https://tavelquorn.com/live-help.html#domains";
inline constexpr std::string_view kLiveStorageSettingsUrl = "https://tavelquorn.com/account/storage";

namespace live_site_detail {
inline constexpr std::string_view kDeleteNameBefore = "The site's address name (the part before .";
inline constexpr std::string_view kDeleteNameAfter = "), as `live_sites` lists it.";
// Joined by the compiler, so that the field tables quoting it stay constant data.
inline constexpr auto kDeleteNameText = [] {
  std::array<char, kDeleteNameBefore.size() + kLiveSiteDomain.size() + kDeleteNameAfter.size()> text{};
  auto out = std::copy(kDeleteNameBefore.begin(), kDeleteNameBefore.end(), text.begin());
  out = std::copy(kLiveSiteDomain.begin(), kLiveSiteDomain.end(), out);
  std::copy(kDeleteNameAfter.begin(), kDeleteNameAfter.end(), out);
  return text;
}();
}  // namespace live_site_detail

// The description of live_site_delete's `name`, which names the domain.
constexpr std::string_view live_site_delete_name_text() {
  return {live_site_detail::kDeleteNameText.data(), live_site_detail::kDeleteNameText.size()};
}

}  // namespace tq::catalogue
