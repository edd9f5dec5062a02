// The drawing seam: the painter lays out and draws through a Canvas, so that
// layout and hit rectangles are tested natively; the window's canvas is GDI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ui/palette.h"

namespace orvid::ui {

// The Win32 RECT.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  // Edges included.
  bool Contains(int x, int y) const { return left <= x && x <= right && top <= y && y <= bottom; }
  bool operator==(const Rect&) const = default;
};
// A rectangle from its position and size.
inline Rect XYWH(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }

enum class Font { Body, Small };
// The character height of a font in device pixels at the given DPI.
int FontPixelHeight(Font f, int dpi);

// DrawTextW's flags, same values.
inline constexpr unsigned kDTCenter = 0x1;
inline constexpr unsigned kDTVCenter = 0x4;
inline constexpr unsigned kDTWordBreak = 0x10;
inline constexpr unsigned kDTSingleLine = 0x20;
inline constexpr unsigned kDTEndEllipsis = 0x8000;
inline constexpr unsigned kCentred = kDTCenter | kDTVCenter | kDTSingleLine;
inline constexpr unsigned kSingleLine = kDTVCenter | kDTSingleLine;

class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void Fill(const Rect& r, Color c) = 0;
  virtual void Text(Font f, Color c, const Rect& r, std::string_view text, unsigned flags) = 0;
  // The height of text word-wrapped to width (DT_CALCRECT | DT_WORDBREAK).
  virtual int MeasureWrapped(Font f, int width, std::string_view text) = 0;
  // The width of text on one line (DT_CALCRECT | DT_SINGLELINE).
  virtual int TextWidth(Font f, std::string_view text) = 0;
  // Copies a size × size top-down BGRA square to (x, y); false when it failed.
  virtual bool Bitmap(int x, int y, int size, const std::uint32_t* bgra) = 0;
};

// Measuring with a minimum; a null canvas gives the floor.
int measureWrappedText(Canvas& c, Font f, int width, std::string_view text, int dpi);
int measureLineHeight(Canvas* c, Font f, int width, std::string_view text, int min_height, int dpi);

// One step-action chip filling the rectangle.
void drawPrepChip(Canvas& c, Font f, const Rect& r, std::string_view label, bool disabled, bool highlighted);

// Nearest-neighbour scaling of a non-premultiplied RGBA image into a
// size × size top-down BGRA buffer, blended over bg and opaque.
struct RGBAImage {
  int width = 0, height = 0;
  const std::uint8_t* pix = nullptr;  // width × height × 4, rows from the top
};
bool ScaleIconBGRA(const RGBAImage& img, int size, Color bg, std::uint32_t* out);

}  // namespace orvid::ui
