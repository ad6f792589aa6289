// The tray icon's picture, drawn in code: a black ring around a rounded
// square on a transparent 32 by 32 RGBA image. Pure.
#pragma once

#include <cstdint>
#include <vector>

namespace tq::tray {

inline constexpr int kIconSize = 32;

std::vector<uint8_t> tray_icon_rgba();

}  // namespace tq::tray
