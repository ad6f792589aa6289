/*
 * Uploads one sealed blob with a single PUT and reports failure in one of two forms. A refusal
 * before anything is sent fills the AccountError; a failed transfer or a status outside 200 to 299
 * leaves it unset and gives only a cause. Callers must look at the refusal first, because the
 * cause is empty then.
 */
#include "sync_frames/batch_upload.h"

#include "account/transfer.h"
#include "sync_frames/batch_download.h"

namespace tq::sync_frames {

namespace {

// The members whose values are texts: the service may add others (a size
// as a number, say), which are not headers and are left out.
nlohmann::ordered_json text_members(const nlohmann::ordered_json& headers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Headers that are missing or not an object count as none, so the upload goes on without them.
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items()) {
    if (value.is_string()) out[name] = value;
  }
  return out;
}

}  // namespace

Status<UploadFailure> put_batch(std::string_view url, const nlohmann::ordered_json& headers, crypto::ByteView blob,
                                const http::TransportSettings& transport) {
  auto rules = check_batch_url(url);
  if (!rules.ok()) return make_err(UploadFailure{std::move(rules).error(), {}});
  auto lines = account::upload_header_lines(text_members(headers));
  if (!lines.ok()) return make_err(UploadFailure{account::AccountError::from_api(std::move(lines).error()), {}});
  const auto agent = account::http_agent(transport);
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  // The body is built on a view of blob, so blob must stay alive until perform returns.
  http::ViewBody body(bytes);
  http::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(url);
  request.headers = std::move(lines).value();
  request.body = &body;
  // Only the status is used, so a short read of the answer is enough.
  request.read_limit = 4096;
  auto reply = agent->perform(request, rules.value());
  if (!reply.ok()) return make_err(UploadFailure{std::nullopt, http::without_url_query(reply.error(), url)});
  if (reply->status < 200 || reply->status > 299) {
    return make_err(UploadFailure{std::nullopt, "storage answered " + std::to_string(reply->status)});
  }
  return {};
}

}  // namespace tq::sync_frames
