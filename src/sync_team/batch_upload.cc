/*
 * Uploads a sealed batch with a single PUT and tells the caller which way it failed. The address
 * and headers are checked before anything is sent, and a failure there is marked as refused; a
 * failed transfer or a status outside 200 to 299 comes back as cause text.
 */
#include "sync_team/batch_upload.h"

#include "account/transfer.h"
#include "sync_frames/batch_download.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;

Status<PutFailure> put_batch(std::string_view url, const Json& headers, crypto::ByteView blob,
                             const http::TransportSettings& transport) {
  auto rules = sync_frames::check_batch_url(url);
  if (!rules.ok()) return make_err(PutFailure{true, std::move(rules).error(), {}});
  Json texts = Json::object();
  // Headers that aren't an object count as none, and values that aren't texts are dropped without
  // an error.
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (value.is_string()) texts[name] = value;
    }
  }
  auto lines = account::upload_header_lines(texts);
  if (!lines.ok()) return make_err(PutFailure{true, account::PremiumError::from_api(std::move(lines).error()), {}});
  const auto agent = account::http_agent(transport);
  http::ViewBody body(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  http::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(url);
  request.headers = std::move(lines).value();
  // The request holds just a pointer, so body has to live until perform returns.
  request.body = &body;
  request.read_limit = 4096;
  auto reply = agent->perform(request, *rules);
  if (!reply.ok()) return make_err(PutFailure{false, {}, http::without_url_query(reply.error(), url)});
  if (reply->status < 200 || reply->status > 299) {
    return make_err(PutFailure{false, {}, "storage answered " + std::to_string(reply->status)});
  }
  return {};
}

}  // namespace tq::sync_team
