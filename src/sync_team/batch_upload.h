// Putting a sealed batch at the storage address the account service handed
// out: the address checked first (https, plain http only to this computer),
// only the service's headers whose values are texts and safe to send (no
// line breaks; Host, hop-by-hop and framing headers dropped), one PUT
// through a fresh transfer client that follows no redirects. Presigned
// queries never appear in a failure text. Touches the network only.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/premium_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "http/http_transport.h"

namespace tq::sync_team {

// A refused address or header list is the PremiumError; a failed PUT is
// its cause text.
struct PutFailure {
  bool refused = false;
  account::PremiumError refusal;
  std::string cause;
};

Status<PutFailure> put_batch(std::string_view url, const nlohmann::ordered_json& headers, crypto::ByteView blob,
                             const http::TransportSettings& transport = {});

}  // namespace tq::sync_team
