// The status window's one dark colour scheme and its scaling rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::ui {

// A Win32 COLORREF: 0x00BBGGRR.
using Color = std::uint32_t;
constexpr Color rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }
constexpr unsigned RedOf(Color c) { return c & 0xFF; }
constexpr unsigned GreenOf(Color c) { return (c >> 8) & 0xFF; }
constexpr unsigned BlueOf(Color c) { return (c >> 16) & 0xFF; }

inline constexpr Color colBg = rgb(0x0F, 0x14, 0x19);
inline constexpr Color colText = rgb(0xE8, 0xEE, 0xF4);
inline constexpr Color colMuted = rgb(0x8B, 0x9A, 0xAB);
inline constexpr Color colAccent = rgb(0x2F, 0x8F, 0x6B);
inline constexpr Color colOK = rgb(0x3D, 0xB8, 0x8A);
inline constexpr Color colWarn = rgb(0xE6, 0xB8, 0x4D);
inline constexpr Color colBad = rgb(0xC4, 0x5C, 0x5C);
inline constexpr Color colSlate = rgb(0x64, 0x74, 0x8B);
inline constexpr Color colLine = rgb(0x2A, 0x35, 0x42);
inline constexpr Color colPanel = rgb(0x1A, 0x22, 0x2C);
inline constexpr Color colBtnText = rgb(0xE8, 0xEE, 0xF4);
inline constexpr Color colBtnPressed = rgb(0x24, 0x30, 0x40);
inline constexpr Color colDanger = rgb(0x50, 0x24, 0x24);
inline constexpr Color colDangerText = rgb(0xFE, 0xE2, 0xE2);
inline constexpr Color colPrimary = rgb(0x2F, 0x8F, 0x6B);
inline constexpr Color colPrimaryPressed = rgb(0x24, 0x78, 0x5A);
inline constexpr Color colChatMine = rgb(0x1A, 0x2A, 0x22);
inline constexpr Color colChatTheirs = rgb(0x1A, 0x22, 0x2C);
// Fixed colours of single elements.
inline constexpr Color colBannerBg = rgb(0x24, 0x1E, 0x12);
inline constexpr Color colGuide = rgb(0x20, 0x28, 0x32);
inline constexpr Color colEditBg = rgb(0x16, 0x1C, 0x24);
inline constexpr Color colDarkText = rgb(0x14, 0x14, 0x14);
inline constexpr Color colWhite = rgb(0xFF, 0xFF, 0xFF);
inline constexpr Color colDisabledBtn = rgb(0x14, 0x1A, 0x20);
inline constexpr Color colDangerBorder = rgb(0xA0, 0x46, 0x46);

inline constexpr int baseDPI = 96;
// The highest DPI a window is taken to have (500 %); the layout follows the
// screen's scale up to it.
inline constexpr int maxDPI = 480;

// n pixels at 96 DPI in device pixels at the given DPI.
constexpr int dpiScale(int n, int current_dpi) {
  int d = current_dpi < baseDPI ? baseDPI : current_dpi > maxDPI ? maxDPI : current_dpi;
  return (d * n + 48) / baseDPI;
}

struct Mark {
  std::string glyph;
  Color color;
};
Mark statusMark(std::string_view state);

// The colour of a state word on a "meta" line.
Color MetaColor(std::string_view state);

}  // namespace orvid::ui
