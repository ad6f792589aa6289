// Fetching a sealed batch from the storage address the account service
// handed out: the address checked first (https, plain http only to this
// computer, judged on the host the transport will really use), one GET
// with no headers of its own through a fresh 120-second transfer client
// that follows no redirects, at most 64 MiB and one byte read, and the
// length the signed entry names required. Presigned addresses never appear
// in a message with their query. Touches the network only.
#pragma once

#include <cstdint>
#include <string_view>

#include "account/account_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "http/http_transport.h"

namespace tq::sync_frames {

// "The server handed out a non-HTTPS blob URL. Not using it." otherwise.
Result<http::AddressRules, account::AccountError> check_batch_url(std::string_view url);

// A 400 to 499 answer is a message; 500 and above, no answer or a broken
// one is a service error with code "network".
Result<crypto::Bytes, account::AccountError> download_batch(std::string_view url, int64_t expected_length,
                                                             const http::TransportSettings& transport = {});

}  // namespace tq::sync_frames
