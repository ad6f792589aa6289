// The studio's client of the hosted-site service ("TavelQuorn Live"): the
// settings read afresh for every command, the one bearer token of the
// whole studio (kept 540 seconds, fetched under the cache's lock so that
// waiting callers share one fetch, dropped and fetched once more on an
// unauthorised answer), the request every call goes through, and the site
// operations and page commands: the site list with its waiting previews,
// publish, preview links, deleting a site. The token goes only into the
// Authorization header. Touches the network and, for a publish, the
// project record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "live/live_client.h"
#include "live/live_settings.h"
#include "studio/site_requests.h"
#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr std::string_view kLiveOff = studio::kLiveOff;

Result<live::LiveConfig, std::string> site_service_settings(const Studio& studio);
live::LiveClient site_client(const Studio& studio);

Result<std::string, live::LiveError> site_token(Studio& studio);
void forget_site_token(Studio& studio);
// "live_unauthorised" or "live_unauthorized": the token is no longer good.
bool is_unauthorised(const live::LiveError& e);
// How this studio's requests reach the service.
studio::SiteClientSettings site_client_settings(const Studio& studio);
// The workspace's request with this studio's token, once more with a new
// token after an unauthorised answer.
Result<Json, live::LiveError> site_request(Studio& studio, const live::LiveConfig& config, std::string_view method,
                                           std::string_view path, const std::optional<Json>& body);

// "\"<slug>\" is not a valid site name" for a slug that breaks the rules.
Status<std::string> check_site_slug(std::string_view slug);

Outcome list_live_projects(Studio& studio, const live::LiveConfig& config);
Outcome delete_live_project(Studio& studio, const live::LiveConfig& config, std::string_view slug);
Outcome publish_version(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        std::optional<uint64_t> version);
Outcome request_preview_link(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                             std::optional<uint64_t> version);
Outcome delete_project_preview(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                               uint64_t version);
Json previews_from_projects(const Json& answer, const std::filesystem::path& sites_root);

}  // namespace tq::studio_app
