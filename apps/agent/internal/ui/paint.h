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
  // A resource's icon as a size × size BGRA square over bg; false: none.
  std::function<bool(const std::string& id, int size, Color bg, std::vector<std::uint32_t>& out)> icon;
  // How far the content is scrolled up, in pixels.
  int scrollY = 0;
  // The keyboard is on «Отправить» (Tab from the chat box): it gets a ring.
  bool sendFocused = false;
  // A message is on its way: the button says so and sends nothing more.
  bool chatSending = false;
};

struct PaintOutput {
  std::vector<HitRect> blockRects;
  std::vector<HitRect> actionRects;
  // When painting: set only while the compose box lies wholly inside the
  // content area; when measuring: set whenever a compose line was laid out.
  std::optional<Rect> chatInputRect;
  // Single-line texts cut with an ellipsis: id is the whole text.
  std::vector<HitRect> tipRects;
  // Each line's top and bottom before scrolling; -1, -1 for a kind that is
  // not laid out or a line after the stop.
  std::vector<std::pair<int, int>> spans;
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

// Scrolling the content above the footer. The content's full height is the
// measured bottom plus the footer gap; the view is the client height less the
// footer.
int MaxScroll(int content_bottom, int client_h, int footer, int dpi);
int ClampScroll(int scroll, int content_bottom, int client_h, int footer, int dpi);
// The scroll that brings [top, bottom) (unscrolled) into the view, moving as
// little as it can; a span taller than the view shows its top.
int ScrollToShow(int scroll, int top, int bottom, int client_h, int footer, int dpi);
// The index of a notice line of next whose text prev does not show.
std::optional<size_t> NewNotice(const std::vector<statusViewLine>& prev, const std::vector<statusViewLine>& next);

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
