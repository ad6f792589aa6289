/*
 * Checks a storage address, fetches it with one GET and judges the reply by status and length. The
 * bytes come back still sealed, since nothing here decrypts them. The rules check_batch_url gives
 * for the address must go into the request as well, so download_batch passes them on to the
 * transport.
 */
#include "sync_frames/batch_download.h"

#include "account/transfer.h"
#include "sync_frames/sealed_batch.h"

namespace tq::sync_frames {

using account::AccountError;

namespace {

AccountError network(std::string cause, std::string_view url) {
  return AccountError::from_api(
      account::ApiError{"network", http::without_url_query("Downloading a sync batch failed: " + cause, url), 0});
}

}  // namespace

Result<http::AddressRules, AccountError> check_batch_url(std::string_view url) {
  auto rules = account::check_transfer_url(url);
  if (!rules.ok()) return make_err(AccountError::message("The server handed out a non-HTTPS blob URL. Not using it."));
  return rules.value();
}

Result<crypto::Bytes, AccountError> download_batch(std::string_view url, int64_t expected_length,
                                                   const http::TransportSettings& transport) {
  auto rules = check_batch_url(url);
  if (!rules.ok()) return make_err(std::move(rules).error());
  const auto agent = account::http_agent(transport);
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  // The extra byte keeps a batch of exactly kMaxSealedBatchBytes below the read limit.
  request.read_limit = kMaxSealedBatchBytes + 1;
  auto reply = agent->perform(request, rules.value());
  if (!reply.ok()) return make_err(network(reply.error(), url));
  const long status = reply->status;
  if (status >= 400 && status <= 499) {
    return make_err(AccountError::message("Downloading a sync batch failed: storage answered " + std::to_string(status)));
  }
  // A redirect is not followed, so a 302 ends here as a network error.
  if (status >= 500 || status < 200 || status > 299) {
    return make_err(network("storage answered " + std::to_string(status), url));
  }
  // The sign is tested before the cast: -1 would otherwise turn into 18446744073709551615.
  if (reply->cut_off || expected_length < 0 || reply->body.size() != static_cast<uint64_t>(expected_length)) {
    return make_err(AccountError::message("A downloaded sync batch has the wrong size."));
  }
  return crypto::Bytes(reply->body.begin(), reply->body.end());
}

}  // namespace tq::sync_frames
