// The relay client's lines on standard error: "[relay-client] " and a fixed
// text, since the tray reacts to some of them.
#pragma once

#include <string_view>

#include "base/log.h"

namespace tq::relay {

inline void relay_line(std::string_view text) { base::log_text_with_tag("relay-client", text); }

}  // namespace tq::relay
