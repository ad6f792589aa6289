// The product version that every program reports.
#pragma once

namespace tq {

inline constexpr const char* kProductVersion = "2.1.2";

}  // namespace tq
