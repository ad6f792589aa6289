// The ids that arrive from the account service or a page (account,
// organisation, partition and device ids) are checked here before they
// name a path, a file or a URL segment, and a URL segment is
// percent-encoded. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tq::account {

// Ids from the service or a page, checked before they name a path, a file
// or a URL segment. A ULID: 26 bytes of digits and upper-case letters other
// than I, L, O and U, the first "0" to "7" (account, organisation and
// partition ids). A device id: 64 lower-case hex digits.
bool is_valid_ulid(std::string_view text);
bool is_device_id(std::string_view text);

// The text percent-encoded as one URL path segment (only unreserved
// characters stay as they are).
std::string url_segment(std::string_view text);

}  // namespace tq::account
