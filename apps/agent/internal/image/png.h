// The one PNG decoder of the agent (the resource icons, the status window's
// pictures): PNG bytes to a non-premultiplied 8-bit RGBA image.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::image {

// Rows top to bottom, 4 bytes per pixel (R, G, B, A, alpha not premultiplied),
// no padding: the pixel (x, y) starts at (y * Width + x) * 4. Bounds start at (0, 0).
struct NRGBA {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pix;
};

// Any PNG colour type and depth comes out as 8-bit RGBA; anything that is not
// a whole PNG is an error.
[[nodiscard]] base::Result<NRGBA> DecodePNG(std::string_view bytes);

}  // namespace orvid::image
