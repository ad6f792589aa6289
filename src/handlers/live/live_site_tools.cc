/*
 * Answers the tools that list, delete, preview, publish and roll back hosted sites. Each handler
 * first asks whether the call is allowed, then checks any site name it was given, then opens a
 * session and sends its requests; a refusal at an earlier step means that no request is sent. The
 * service's answer is turned into the result's data and paired with a sentence for the user. Where
 * that sentence draws on the answer, it is built before the answer is moved into the data, an
 * order new handlers must keep.
 */
#include "handlers/live/live_site_tools.h"

#include "handlers/live/live_frame.h"
#include "mcp/live_port.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using catalogue::LiveCallResult;
using mcp::Json;

// The daemon's own sentence about the listed sites: drafts and flyer, email
// or report projects are counted apart, since neither is a site.
std::string sites_summary(const Json& projects) {
  // The service's own count is preferred; without it the length of the projects array stands in.
  // Zero or missing drafts and pages add no sentence: sites_used 2, drafts 1 and pages 0 give the
  // count of sites and the drafts, nothing more.
  uint64_t sites = 0;
  if (auto used = whole_number_member(projects, "sites_used")) {
    sites = *used;
  } else {
    sites = array_member_size(projects, "projects");
  }
  std::string text = count_text(sites, "site", "sites") + " in use.";
  if (const uint64_t drafts = whole_number_member(projects, "drafts").value_or(0); drafts > 0) {
    text += " " + count_text(drafts, "unpublished draft", "unpublished drafts") + ", not counted as sites.";
  }
  if (const uint64_t pages = whole_number_member(projects, "pages").value_or(0); pages > 0) {
    text += " " + count_text(pages, "flyer, email or report project", "flyer, email or report projects") +
            ", which are not sites either.";
  }
  return text;
}

// {"version": n} when a version is named; no body at all otherwise.
std::optional<Json> version_body(const std::optional<uint64_t>& version) {
  if (!version) return std::nullopt;
  Json body = Json::object();
  body["version"] = *version;
  return body;
}

// The name goes into the path unescaped, so callers pass only what site_address_name returned.
std::string project_path(const std::string& name) { return "/v1/projects/" + name; }

}  // namespace

// Keeps the entries whose status passes is_listed_version_status, in the service's order. An
// answer without a versions array gives an empty list, and a missing member becomes null, so each
// listed entry has the same four keys.
Json live_site_versions(const Json& project_answer, std::optional<uint64_t> live_version) {
  Json out = Json::array();
  const Json* versions = json_member(project_answer, "versions");
  if (versions == nullptr || !versions->is_array()) return out;
  for (const Json& entry : *versions) {
    if (!mcp::is_listed_version_status(entry)) continue;
    const Json* number = json_member(entry, "number");
    const Json* created = json_member(entry, "created_at");
    const Json* files = json_member(entry, "file_count");
    const std::optional<uint64_t> whole = whole_number_member(entry, "number");
    Json listed = Json::object();
    listed["version"] = number ? *number : Json(nullptr);
    listed["created_at"] = created ? *created : Json(nullptr);
    listed["files"] = files ? *files : Json(nullptr);
    // Both sides can be empty, and two empty optionals compare equal; without the first test an
    // entry with no whole number would be marked live when no live version is known. With live
    // version 3, only entries numbered 3 get true.
    listed["live"] = live_version.has_value() && whole == live_version;
    out.push_back(std::move(listed));
  }
  return out;
}

mcp::RpcResult<LiveCallResult> live_sites(catalogue::LiveSitesParams, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_sites")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  TQ_ASSIGN_OR_RETURN(Json projects, live.request("GET", "/v1/projects"));
  // The domain list only adds to the answer: a failure is as good as none.
  Json bought = Json::array();
  if (auto domains = live.request("GET", "/v1/domains"); domains.ok()) {
    if (const Json* listed = json_member(domains.value(), "domains")) bought = *listed;
  }
  std::string summary = sites_summary(projects);
  Json data = without_summary(std::move(projects));
  // Only an object can take the extra member; another kind of answer is passed on without the
  // domains.
  if (data.is_object()) data["bought_domains"] = std::move(bought);
  return live_call_result(std::move(data), std::move(summary));
}

mcp::RpcResult<LiveCallResult> live_site_delete(catalogue::LiveSiteDeleteParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_site_delete")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, site_address_name("name", params.name));
  TQ_ASSIGN_OR_RETURN(std::string confirm, site_address_name("confirm", params.confirm));
  // Compared after both passed the same check and before any session or request, so the message
  // that nothing was deleted holds.
  if (name != confirm) {
    return make_err(mcp::invalid_params_error("confirm must be the same address name as name; nothing was deleted"));
  }
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  Json body = Json::object();
  // The service gets the confirmed name in the body as well as in the path.
  body["confirm"] = name;
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("DELETE", project_path(name), body));
  std::string summary = live_summary_or(answer, name + " is offline and its files are deleted.");
  return live_call_result(std::move(answer), std::move(summary));
}

mcp::RpcResult<LiveCallResult> live_site_preview(catalogue::LiveSitePreviewParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_site_preview")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, site_address_name("name", params.name));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  // Always an object, so the service tells "no choice" ({}) from no body.
  Json body = Json::object();
  if (params.version) body["version"] = *params.version;
  if (params.days) body["days"] = *params.days;
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("POST", project_path(name) + "/preview", body));
  std::string summary = live_summary_or(answer, "A new preview link for " + name + ".");
  return live_call_result(without_summary(std::move(answer)), std::move(summary));
}

mcp::RpcResult<LiveCallResult> live_site_publish(catalogue::LiveSitePublishParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_site_publish")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, site_address_name("name", params.name));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  // Without a version no body is sent, which leaves the choice of version to the service.
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("POST", project_path(name) + "/publish", version_body(params.version)));
  std::string summary = live_summary_or(answer, name + " is published.");
  return live_call_result(std::move(answer), std::move(summary));
}

// Does one of two things: by default it sends the rollback, with the version if one is named; with
// list_only true it only reads the project and lists its versions, and a version given then is
// ignored.
mcp::RpcResult<LiveCallResult> live_site_rollback(catalogue::LiveSiteRollbackParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_site_rollback")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, site_address_name("name", params.name));
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  if (!params.list_only.value_or(false)) {
    TQ_ASSIGN_OR_RETURN(Json answer,
                        live.request("POST", project_path(name) + "/rollback", version_body(params.version)));
    std::string summary = live_summary_or(answer, name + " is back to an earlier version.");
    return live_call_result(std::move(answer), std::move(summary));
  }
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("GET", project_path(name)));
  std::optional<uint64_t> live_version;
  // Stays empty when the project or its number is missing; then no version is marked live,
  // live_version is null and the sentence says none.
  if (const Json* project = json_member(answer, "project")) live_version = whole_number_member(*project, "live_version");
  Json versions = live_site_versions(answer, live_version);
  // Counted before versions is moved into data.
  const size_t count = versions.size();
  Json data = Json::object();
  data["site"] = name;
  data["live_version"] = live_version ? Json(*live_version) : Json(nullptr);
  data["versions"] = std::move(versions);
  const std::string summary = name + " has " + count_text(count, "saved version", "saved versions") +
                              "; version " + (live_version ? std::to_string(*live_version) : "none") + " is live.";
  return live_call_result(std::move(data), summary);
}

}  // namespace tq::handlers
