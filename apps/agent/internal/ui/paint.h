// Layout and drawing of the view lines, with the rectangles that react to
// clicks; run without drawing it measures the content for fitting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/ui/canvas.h"
#include "internal/ui/model.h"

namespace orvid::ui {

struct HitRect {
  std::string id;
  Rect rect;
  bool operator==(const HitRect&) const = default;
};

// What the painter reads besides the lines.
struct PaintInput {
  int dpi = baseDPI;
  bool chatInputHasText = false;
  std::function<bool()> workplaceBusy;  // asked for lines with action chips
  std::function<int()> unreadChat;      // asked for the support title
  std::string siteDomain;               // the second link button's label
};

struct PaintOutput {
  std::vector<HitRect> blockRects;
  std::vector<HitRect> actionRects;
  std::optional<Rect> chatInputRect;  // set when a compose line was laid out
};

inline constexpr int kMeasureHeight = 1 << 20;

// Returns the content bottom. With draw false nothing is drawn and nothing
// registered, but every line is laid out (c may then be null: measuring
// falls back to the floor heights).
int paintStatusLines(Canvas* c, const std::vector<statusViewLine>& lines, int width, int height, int footer,
                     bool draw, const PaintInput& in, PaintOutput& out);

// The whole client area: background, lines, footer band and separator.
void PaintClient(Canvas& c, const std::vector<statusViewLine>& lines, int width, int height, int footer,
                 const PaintInput& in, PaintOutput& out);

int contentFooterGap(int dpi);

// dpi(12) + dpi(7) per character (at least one).
int measureTextWidthApprox(std::string_view label, int dpi);

// Where a hit lands: block titles first, then actions, each in order.
struct Hit {
  bool block = false;
  std::string id;
};
std::optional<Hit> HitTest(const std::vector<HitRect>& blocks, const std::vector<HitRect>& actions, int x, int y);

// A clicked action id taken apart.
struct Action {
  enum Kind {
    kOther, kCabinet, kSite, kSend, kPrepAction, kOpen, kSettings, kToggle, kRebootNow, kRebootLater, kAutoUpdate
  } kind = kOther;
  std::string resource;
  std::string action;
};
Action ParseAction(std::string_view id);

}  // namespace orvid::ui
