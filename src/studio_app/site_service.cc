/*
 * Carries the studio's commands to the hosted-site service. A command that names a site checks its
 * slug, builds a path and a JSON body, and goes through site_request, which takes the bearer token
 * from the studio's shared cache and repeats the request once when the service refuses that token.
 * Errors stay typed until as_outcome turns them into text for the page. A publish also updates the
 * project's local record, and the site list is joined with those records.
 */
#include "studio_app/site_service.h"

#include "studio/project_meta.h"
#include "studio/project_paths.h"
#include "studio_app/page_messages.h"

namespace tq::studio_app {
namespace {

// Counted from before the fetch began: a token requested at second 1000 is reused up to, but not
// including, second 1540.
constexpr auto kTokenLife = std::chrono::seconds(540);

// Flattens the typed error to its text, so code that needs the error's kind or code must look
// before calling this, as delete_live_project does.
Outcome as_outcome(Result<Json, live::LiveError> answer) {
  if (!answer.ok()) return make_err(answer.error().text());
  return std::move(answer).value();
}

Json version_body(std::optional<uint64_t> version) {
  Json body = Json::object();
  if (version) body["version"] = *version;
  return body;
}

// The slug goes into the path unescaped, which is why callers run check_site_slug first.
std::string project_path(std::string_view slug, std::string_view rest = "") {
  return "/v1/projects/" + std::string(slug) + std::string(rest);
}

// Returns a copy, and null alike for a non-object, a missing key and a stored null, so an answer
// of unexpected shape can be read without throwing.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

bool is_unauthorised(const live::LiveError& e) {
  return e.kind == live::LiveError::Kind::kApi && (e.code == "live_unauthorised" || e.code == "live_unauthorized");
}

Result<live::LiveConfig, std::string> site_service_settings(const Studio& studio) {
  auto config = live::LiveConfig::load(studio.env().account_folder);
  if (!config) return make_err(std::string(kLiveOff));
  return *config;
}

live::LiveClient site_client(const Studio& studio) {
  live::LiveClientOptions options;
  options.account_folder = studio.env().account_folder;
  options.transport = studio.env().transport;
  return live::LiveClient(std::move(options));
}

Result<std::string, live::LiveError> site_token(Studio& studio) {
  // Read before taking the lock, so time spent waiting for another caller's fetch counts towards
  // the token's age.
  const MonoTime start = studio.monotonic_now();
  std::lock_guard lock(studio.site_token_cache.mutex);
  auto& cache = studio.site_token_cache.value;
  // Another caller may have stored a token with a later start while this one waited. The age would
  // then be negative and pass the life test, so the first comparison sends that case to a fetch.
  if (cache && start >= cache->second && start - cache->second < kTokenLife) return cache->first;
  // A failed fetch returns here before the cache is touched, so an error is not remembered.
  TQ_ASSIGN_OR_RETURN(std::string token, studio.env().fetch_site_token());
  cache = std::make_pair(token, start);
  return token;
}

void forget_site_token(Studio& studio) {
  std::lock_guard lock(studio.site_token_cache.mutex);
  studio.site_token_cache.value.reset();
}

studio::SiteClientSettings site_client_settings(const Studio& studio) {
  studio::SiteClientSettings settings;
  settings.transport = studio.env().transport;
  return settings;
}

Result<Json, live::LiveError> site_request(Studio& studio, const live::LiveConfig& config, std::string_view method,
                                           std::string_view path, const std::optional<Json>& body) {
  const studio::SiteClientSettings settings = site_client_settings(studio);
  TQ_ASSIGN_OR_RETURN(std::string token, site_token(studio));
  auto answer = studio::site_request(config.base_url, token, method, path, body, settings);
  if (answer.ok() || !is_unauthorised(answer.error())) return answer;
  // The cache must be emptied first, or site_token would hand back the refused token while it is
  // under 540 seconds old.
  forget_site_token(studio);
  TQ_ASSIGN_OR_RETURN(token, site_token(studio));
  // The second answer is final, even if it is another refusal, so one call sends at most two
  // requests.
  return studio::site_request(config.base_url, token, method, path, body, settings);
}

Status<std::string> check_site_slug(std::string_view slug) {
  if (!studio::is_valid_slug(slug)) return make_err("\"" + std::string(slug) + "\" is not a valid site name");
  return {};
}

Outcome list_live_projects(Studio& studio, const live::LiveConfig& config) {
  return as_outcome(site_request(studio, config, "GET", "/v1/projects", std::nullopt));
}

Outcome delete_live_project(Studio& studio, const live::LiveConfig& config, std::string_view slug) {
  TQ_TRY(check_site_slug(slug));
  auto answer = site_request(studio, config, "DELETE", project_path(slug), Json{{"confirm", std::string(slug)}});
  // A project the service does not know counts as deleted, so repeating a delete succeeds.
  if (!answer.ok() && answer.error().kind == live::LiveError::Kind::kApi && answer.error().code == "live_not_found") {
    return Json{{"deleted", std::string(slug)}};
  }
  return as_outcome(std::move(answer));
}

Outcome publish_version(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        std::optional<uint64_t> version) {
  TQ_TRY(check_site_slug(slug));
  TQ_ASSIGN_OR_RETURN(Json answer,
                      as_outcome(site_request(studio, config, "POST", project_path(slug, "/publish"),
                                              version_body(version))));
  const std::filesystem::path folder = studio.sites_root() / std::string(slug);
  // The publish has already happened by now, so a record that is missing or cannot be written does
  // not turn the answer into an error.
  if (auto meta = studio::read_project_meta(folder)) {
    auto given = answer.is_object() ? answer.find("version") : answer.end();
    // The version the service names wins, then the one asked for, then the last synced one. With 5
    // requested and 4 synced, an answer of 7 records 7, an answer without an unsigned number
    // records 5, and without a request either it records 4.
    if (answer.is_object() && given != answer.end() && given->is_number_unsigned()) {
      meta->published_version = given->get<uint64_t>();
    } else if (version) {
      meta->published_version = *version;
    } else {
      meta->published_version = meta->synced_version;
    }
    (void)studio::write_project_meta(folder, *meta);
  }
  return answer;
}

Outcome request_preview_link(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                             std::optional<uint64_t> version) {
  TQ_TRY(check_site_slug(slug));
  return as_outcome(site_request(studio, config, "POST", project_path(slug, "/preview"), version_body(version)));
}

Outcome delete_project_preview(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                               uint64_t version) {
  TQ_TRY(check_site_slug(slug));
  if (version == 0) return make_err(std::string("Which version? It needs a number, like 2."));
  return as_outcome(site_request(studio, config, "DELETE", project_path(slug, "/preview"), version_body(version)));
}

// An answer without a projects array gives an empty site list, not an error.
Json previews_from_projects(const Json& answer, const std::filesystem::path& sites_root) {
  Json sites = Json::array();
  const Json projects = member_or_null(answer, "projects");
  if (projects.is_array()) {
    for (const Json& element : projects) {
      const Json slug = member_or_null(element, "slug");
      if (!slug.is_string()) continue;
      const std::string text = slug.get<std::string>();
      Json entry = Json::object();
      entry["slug"] = text;
      const Json name = member_or_null(element, "name");
      entry["name"] = name.is_string() ? name : slug;
      entry["status"] = member_or_null(element, "status");
      entry["url"] = member_or_null(element, "url");
      entry["liveVersion"] = member_or_null(element, "live_version");
      if (element.contains("waiting_preview")) {
        const Json& waiting = element["waiting_preview"];
        Json w = Json::object();
        w["version"] = member_or_null(waiting, "version");
        w["previewUrl"] = member_or_null(waiting, "preview_url");
        w["expiresAt"] = member_or_null(waiting, "expires_at");
        entry["waiting"] = std::move(w);
      } else {
        entry["waiting"] = nullptr;
      }
      entry["local"] = nullptr;
      // The slug came from the service, so it is checked before it becomes part of a local path. A
      // site with an invalid slug is still listed, with local left null.
      if (studio::is_valid_slug(text)) {
        if (auto meta = studio::read_project_meta(sites_root / text)) {
          entry["local"] = Json{{"version", meta->synced_version}};
        }
      }
      sites.push_back(std::move(entry));
    }
  }
  return Json{{"sites", std::move(sites)}};
}

}  // namespace tq::studio_app
