/*
 * Fetches form messages or visitor statistics from the Live service and pairs each answer with a
 * summary line. The inbox is read first, and only the new messages found in that answer are then
 * sent back to be marked, so one that arrives in between stays unread. The statistics need a
 * single request, with the number of days brought into range beforehand.
 */
#include "handlers/live/live_inbox_tools.h"

#include <algorithm>

#include "base/text.h"
#include "handlers/arg_checks.h"
#include "handlers/live/live_frame.h"

namespace tq::handlers {
namespace {

using catalogue::LiveCallResult;
using mcp::Json;

constexpr uint32_t kDefaultStatsDays = 7;
constexpr uint32_t kMaxStatsDays = 90;

// The ids of the entries not read yet, in entry order.
std::vector<std::string> new_message_ids(const Json& answer) {
  std::vector<std::string> ids;
  const Json* entries = json_member(answer, "entries");
  if (entries == nullptr || !entries->is_array()) return ids;
  for (const Json& entry : *entries) {
    const std::string* status = text_member(entry, "status");
    const std::string* id = text_member(entry, "id");
    // An entry without a text id cannot be named in the marking request, so it is left out even
    // when new.
    if (status != nullptr && *status == "new" && id != nullptr) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

mcp::RpcResult<LiveCallResult> live_inbox(catalogue::LiveInboxParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_inbox")) return make_err(std::move(*refused));
  std::string path = "/v1/forms?limit=50";
  // A blank site adds no filter to the request.
  if (params.site && !base::trim_unicode_space(*params.site).empty()) {
    TQ_ASSIGN_OR_RETURN(std::string site, site_address_name("site", *params.site));
    path += "&site=" + url_encode_component(site);
  }
  if (params.unread_only.value_or(false)) path += "&unread=1";
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  TQ_ASSIGN_OR_RETURN(Json answer, live.request("GET", path));

  const uint64_t count = array_member_size(answer, "entries");
  // The service's own figure, not counted from the entries: one entry with an unread of 3 reads "1
  // message (3 unread)."
  const uint64_t unread = whole_number_member(answer, "unread").value_or(0);
  std::string summary = count > 0 ? count_text(count, "message", "messages") + " (" + std::to_string(unread) + " unread)."
                                  : "No messages yet. A form on the site (method post) sends its messages here and to "
                                    "the owner's email.";
  const std::vector<std::string> ids = new_message_ids(answer);
  // With no new ids the second request is not made, and the summary says nothing about marking.
  if (params.mark_read.value_or(false) && !ids.empty()) {
    Json body = Json::object();
    body["ids"] = ids;
    // A failure here ends the call with its error, and the messages already fetched are not
    // returned.
    TQ_ASSIGN_OR_RETURN(Json marked_answer, live.request("POST", "/v1/forms/read", body));
    const uint64_t marked = whole_number_member(marked_answer, "marked").value_or(0);
    summary += " Marked " + std::to_string(marked) + " as read.";
    // The entries keep the status they were fetched with, so the messages just marked still show
    // as "new" in this answer.
    if (answer.is_object()) answer["marked_read"] = marked;
  }
  return live_call_result(std::move(answer), std::move(summary));
}

mcp::RpcResult<LiveCallResult> live_site_stats(catalogue::LiveSiteStatsParams params, CallContext& call) {
  if (auto refused = check_live_write_allowed(call, "live_site_stats")) return make_err(std::move(*refused));
  TQ_ASSIGN_OR_RETURN(std::string name, site_address_name("name", params.name));
  // An absent value becomes 7, 0 becomes 1 and 365 becomes 90, so an out-of-range number is
  // adjusted instead of refused.
  const uint32_t days = std::clamp<uint32_t>(params.days.value_or(kDefaultStatsDays), 1, kMaxStatsDays);
  TQ_ASSIGN_OR_RETURN(LiveSession live, require_live_enabled(call));
  TQ_ASSIGN_OR_RETURN(Json answer,
                      live.request("GET", "/v1/projects/" + name + "/stats?days=" + std::to_string(days)));
  // Read before the answer is moved from; the member is then removed from the data, so the text is
  // not returned twice.
  std::string summary = live_summary_or(answer, "Visitor stats for " + name + ".");
  return live_call_result(without_summary(std::move(answer)), std::move(summary));
}

}  // namespace tq::handlers
