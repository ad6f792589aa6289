// Putting one sealed batch at the storage address the account service handed
// out for it (personal, shared-partition and project streams alike): the
// address checked first (https, plain http only to this computer), one PUT
// through a fresh transfer client that follows no redirects, with only the
// service's upload headers whose values are texts and safe to send (the
// account layer's rules), and the answer's status judged. The failure is a
// cause for the caller's own sentence, with the address's query taken out.
// Touches the network only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "http/http_transport.h"

namespace tq::sync_frames {

// The address's own refusal (a message for the person) comes back as the
// AccountError; a transfer that failed or was answered with an error status
// as a cause text.
struct UploadFailure {
  std::optional<account::AccountError> refused;  // the address or the headers were refused
  std::string cause;                             // otherwise
};

Status<UploadFailure> put_batch(std::string_view url, const nlohmann::ordered_json& headers, crypto::ByteView blob,
                                const http::TransportSettings& transport = {});

}  // namespace tq::sync_frames
