// The relay client's lines on standard error: "[relay-client] " and a text
// for the person, or the status line the tray reads (records/relay_status.h),
// which never holds outside text.
#pragma once

#include <string_view>

#include "base/log.h"
#include "records/relay_status.h"

namespace tq::relay {

inline void relay_line(std::string_view text) { base::log_text_with_tag("relay-client", text); }
inline void relay_status_line(std::string_view state) { relay_line(records::write_relay_status_line(state)); }

}  // namespace tq::relay
