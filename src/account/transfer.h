// Storage transfers to and from the addresses the account service hands out
// (batch uploads and downloads): their own client with a 120-second limit,
// no signing and no JSON headers, the address checked first (https, plain
// http only to this computer), and the upload headers the service names
// taken only when they are safe to send: a name or value holding CR, LF or
// NUL refuses the upload, and Host, the hop-by-hop headers and the length
// and framing headers the transport sets itself are dropped. Touches the
// network only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/api_error.h"
#include "base/result.h"
#include "http/http_transport.h"

namespace tq::account {

inline constexpr std::chrono::milliseconds kTransferTimeLimit{120'000};

// A fresh transfer client.
std::unique_ptr<http::HttpAgent> http_agent(const http::TransportSettings& transport = {});

// The rules a transfer address must meet; "bad_transfer_url" otherwise.
Result<http::AddressRules, ApiError> check_transfer_url(std::string_view url);

// "Name: value" lines from the service's JSON object of upload headers;
// "bad_upload_headers" for a value that is not text or a name or value that
// could end a header line.
Result<std::vector<std::string>, ApiError> upload_header_lines(const nlohmann::ordered_json& headers);

}  // namespace tq::account
