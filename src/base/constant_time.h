// Comparison of secrets (tokens, their digests, the relay secret) whose
// time does not depend on where two texts differ, so that a caller who
// measures answers learns nothing of the stored value. Pure; touches
// nothing.
#pragma once

#include <string_view>

namespace tq::base {

// Byte-for-byte equality that reads every byte up to the longer length and
// never stops early; texts of different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tq::base
