// A canvas that records what was drawn; text measures 7 pixels a character,
// wrapped lines 18 pixels high.
#pragma once

#include <string>
#include <vector>

#include "internal/ui/canvas.h"

namespace orvid::ui::testing {

struct RecordingCanvas : Canvas {
  struct Op {
    std::string what;  // "fill", "text", "icon"
    Rect r;
    Color c = 0;
    std::string text;
    unsigned flags = 0;
  };
  std::vector<Op> ops;
  bool bitmaps = true;  // whether a copied bitmap succeeds
  void Fill(const Rect& r, Color c) override { ops.push_back({"fill", r, c, {}, 0}); }
  void Text(Font, Color c, const Rect& r, std::string_view t, unsigned flags) override {
    ops.push_back({"text", r, c, std::string(t), flags});
  }
  // Bytes of the form 10xxxxxx are skipped, so a Cyrillic letter counts once. At width 70 a line
  // takes 10 characters, so 25 need 3 lines and measure 54. The width must be at least 7, or
  // per_line is 0 and cannot be divided by.
  int MeasureWrapped(Font, int width, std::string_view t) override {
    int runes = 0;
    for (unsigned char ch : t)
      if ((ch & 0xC0) != 0x80) ++runes;
    int per_line = width / 7;
    return 18 * ((runes + per_line - 1) / per_line);
  }
  int TextWidth(Font, std::string_view t) override {
    int runes = 0;
    for (unsigned char ch : t)
      if ((ch & 0xC0) != 0x80) ++runes;
    return 7 * runes;
  }
  bool Bitmap(int x, int y, int size, const std::uint32_t* bgra) override {
    // Keeps only the first pixel, as the op's colour, and is recorded even when bitmaps makes the
    // call fail.
    ops.push_back({"icon", XYWH(x, y, size, size), bgra ? bgra[0] : 0, {}, 0});
    return bitmaps;
  }
  // The pointer goes into ops, so a later draw call may invalidate it.
  const Op* TextOp(std::string_view t) const {
    for (const auto& o : ops)
      if (o.what == "text" && o.text == t) return &o;
    return nullptr;
  }
};

}  // namespace orvid::ui::testing
