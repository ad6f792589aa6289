/*
 * Checks a domain request, sends it to the Live service and returns the JSON answer with a summary
 * line. One tool maps its action onto a GET, POST or DELETE under the site's domains path; the
 * other searches for names and writes a purchase link into each entry that can be bought. A
 * refused argument or a failed request ends the call at once with its error.
 */
#include "handlers/live/live_domain_tools.h"

#include "base/text.h"
#include "handlers/arg_checks.h"
#include "handlers/live/live_frame.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using catalogue::LiveCallResult;
using mcp::Json;

constexpr std::string_view kExampleDomain = "harborpottery.com";

std::string trimmed_lower(std::string_view text) { return base::ascii_lower(base::trim_unicode_space(text)); }

// Where the person buys a domain: the account web site's Live page.
std::string buy_link(const std::string& domain, const std::optional<std::string>& site) {
  // The domain is encoded because it comes from the service's answer. The site has already passed
  // site_address_name, whose letters, digits and hyphens need no encoding.
  std::string link = "https://" + std::string(kLiveAccountSiteHost) + "/account/live/?buy=" + url_encode_component(domain);
  if (site) link += "&site=" + *site;
  return link;
}

}  // namespace

// Whole-number arithmetic, so nothing is rounded: 1205 gives 12 and a rest of 5, which is padded
// to "$12.05".
std::string dollars_text(uint64_t cents) {
  const uint64_t rest = cents % 100;
  return "$" + std::to_string(cents / 100) + "." + (rest < 10 ? "0" : "") + std::to_string(rest);
}

mcp::RpcResult<LiveCallResult> live_domain(catalogue::LiveDomainParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_domain")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string site, site_address_name("site", params.site));
  const std::string action = trimmed_lower(params.action);
  // A blank domain is left absent, so connect and disconnect refuse it below just like a missing
  // one.
  std::optional<std::string> domain;
  if (params.domain) {
    std::string d = trimmed_lower(*params.domain);
    if (!d.empty()) domain = std::move(d);
  }
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  const std::string path = "/v1/projects/" + site + "/domains";
  // Tested after Live is known to be on, so with Live off an unknown action gets the Live refusal
  // instead.
  if (action != "status" && action != "connect" && action != "disconnect") {
    return make_err(mcp::invalid_params_error("action must be connect, status or disconnect"));
  }
  // A domain given with status is ignored: neither the path nor the body uses it.
  if (action != "status" && !domain) {
    return make_err(mcp::invalid_params_error("pass domain, for example " + std::string(kExampleDomain)));
  }
  std::optional<Json> body;
  if (action == "connect") {
    body = Json::object();
    (*body)["domain"] = *domain;
  }
  // DELETE can only mean disconnect, because the check above let just three actions through.
  const std::string method = action == "status" ? "GET" : action == "connect" ? "POST" : "DELETE";
  TQ_ASSIGN_OR_RETURN(Json answer, live.request(method, action == "disconnect" ? path + "/" + url_encode_component(*domain) : path, body));
  std::string summary = live_summary_or(answer, "Done.");
  return live_call_result(std::move(answer), std::move(summary));
}

mcp::RpcResult<LiveCallResult> live_domain_search(catalogue::LiveDomainSearchParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_domain_search")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string query, require_non_blank("query", params.query));
  std::optional<std::string> site;
  // A blank site counts as not given, while any other text must be a valid address name.
  if (params.site && !base::trim_unicode_space(*params.site).empty()) {
    TQ_ASSIGN_OR_RETURN(site, site_address_name("site", *params.site));
  }
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("GET", "/v1/domains/search?q=" + url_encode_component(query)));

  std::vector<std::string> available;
  if (answer.is_object()) {
    auto results = answer.find("results");
    if (results != answer.end() && results->is_array()) {
      // Taken by reference, since buy_url is written into the answer that is returned.
      for (Json& entry : *results) {
        const Json* purchasable = json_member(entry, "purchasable");
        const std::string* domain = text_member(entry, "domain");
        // Only the JSON value true passes; the text "true", the number 1 or a missing member skips
        // the entry.
        if (purchasable == nullptr || *purchasable != Json(true) || domain == nullptr || domain->empty()) continue;
        // Copied first, because domain points into entry and adding a member there may move what
        // it points at.
        const std::string name = *domain;
        entry["buy_url"] = buy_link(name, site);
        available.push_back(name + " (" + dollars_text(whole_number_member(entry, "price_cents").value_or(0)) + ")");
      }
    }
  }
  std::string summary;
  if (available.empty()) {
    summary = "None of those are available. Try another name.";
  } else {
    std::string lines;
    for (const std::string& line : available) lines += (lines.empty() ? "" : ", ") + line;
    summary = "Available: " + lines + ". Buying happens on " + std::string(kLiveAccountSiteHost) +
              " with the buy link; domain purchases are final, so confirm the spelling with the owner first.";
  }
  return live_call_result(std::move(answer), std::move(summary));
}

}  // namespace tq::handlers
