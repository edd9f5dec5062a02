/*
 * Measures text with a minimum height, draws the chip and scales icons, working through the Canvas
 * interface and plain pixel buffers. Font and floor heights pass through dpiScale; the chip's
 * one-pixel border and the 39-pixel width limit do not.
 */
#include "internal/ui/canvas.h"

#include <algorithm>

#include "internal/base/text.h"

namespace orvid::ui {

int FontPixelHeight(Font f, int dpi) { return dpiScale(f == Font::Body ? 14 : 12, dpi); }

int measureWrappedText(Canvas& c, Font f, int width, std::string_view text, int dpi) {
  int floor = dpiScale(18, dpi);
  // Blank text or a very narrow column gets the floor without asking the canvas.
  if (width <= 39 || base::TrimSpace(text).empty()) return floor;
  return std::max(c.MeasureWrapped(f, width, text), floor);
}

int measureLineHeight(Canvas* c, Font f, int width, std::string_view text, int min_height, int dpi) {
  int floor = std::max(dpiScale(16, dpi), min_height);
  if (!c) return floor;
  return std::max(floor, measureWrappedText(*c, f, width, text, dpi));
}

void drawPrepChip(Canvas& c, Font f, const Rect& r, std::string_view label, bool disabled, bool highlighted) {
  Color fill = colPanel, ink = colText;
  if (disabled) ink = colMuted;
  if (highlighted && !disabled) {
    fill = colWarn;
    ink = colDarkText;
  }
  c.Fill(r, fill);
  if (!highlighted) {
    // Right and bottom edges lie outside a filled rectangle, so the last row is bottom - 1.
    c.Fill({r.left, r.top, r.right, r.top + 1}, colLine);
    c.Fill({r.left, r.bottom - 1, r.right, r.bottom}, colLine);
    c.Fill({r.left, r.top, r.left + 1, r.bottom}, colLine);
    c.Fill({r.right - 1, r.top, r.right, r.bottom}, colLine);
  }
  c.Text(f, ink, r, label, kCentred);
}

bool ScaleIconBGRA(const RGBAImage& img, int size, Color bg, std::uint32_t* out) {
  if (size <= 0 || img.width <= 0 || img.height <= 0 || !img.pix) return false;
  unsigned br = RedOf(bg), bgc = GreenOf(bg), bb = BlueOf(bg);
  for (int i = 0; i < size; ++i) {
    // The product is taken in 64 bits so it cannot overflow, and i < size keeps the result below
    // the image height. Scaling 4 rows to 2 picks rows 0 and 2.
    int sy = static_cast<int>(static_cast<long long>(img.height) * i / size);
    for (int j = 0; j < size; ++j) {
      int sx = static_cast<int>(static_cast<long long>(img.width) * j / size);
      const std::uint8_t* p = img.pix + (static_cast<size_t>(sy) * img.width + sx) * 4;
      unsigned a = p[3];
      // A red of 200 with alpha 128 over 0 gives 25600 / 255 = 100.
      unsigned r = (p[0] * a + br * (255 - a)) / 255;
      unsigned g = (p[1] * a + bgc * (255 - a)) / 255;
      unsigned b = (p[2] * a + bb * (255 - a)) / 255;
      out[static_cast<size_t>(i) * size + j] = b | (g << 8) | (r << 16) | (0xFFu << 24);
    }
  }
  return true;
}

}  // namespace orvid::ui
