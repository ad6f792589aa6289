/*
 * Paints by distance from a central square, changing alpha only, so the ring stays black.
 */
#include "tray/icon_image.h"

#include <algorithm>
#include <cmath>

namespace tq::tray {

std::vector<uint8_t> tray_icon_rgba() {
  std::vector<uint8_t> rgba(static_cast<size_t>(kIconSize * kIconSize * 4), 0);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = std::max(std::fabs(x - 15.5) - 6.5, 0.0);
      const double dy = std::max(std::fabs(y - 15.5) - 6.5, 0.0);
      const double d = dx * dx + dy * dy;
      // Along row 15, columns 5 to 7 and 24 to 26 are painted: column 5 gives d = 16, column 8
      // gives 1.
      if (d > 1 && d <= 16) rgba[static_cast<size_t>((y * kIconSize + x) * 4 + 3)] = 255;
    }
  }
  return rgba;
}

}  // namespace tq::tray
