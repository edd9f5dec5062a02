/*
 * Checks the layout and drawing of the view lines at pixel level. The tests build lines with L,
 * paint them on a RecordingCanvas and compare the recorded operations and the rectangles in
 * PaintOutput with numbers worked out from the 18-pixel side margin and the top margin of 12 at 96
 * dpi. Measuring runs pass a null canvas with draw false and must agree with the painted layout.
 * Further tests feed rectangles and ids straight to HitTest and ParseAction, and pixels to
 * ScaleIconBGRA. A change to a margin, gap or row height shifts many of these numbers at once.
 */
#include "internal/ui/paint.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/ui/fake_canvas_test.h"

namespace orvid::ui {
namespace {

using testing::RecordingCanvas;

// Sets just these three fields; tests that need ResourceID, Actions, Progress or the Can flags
// assign them on the returned line.
statusViewLine L(std::string kind, std::string text = {}, std::string status = {}) {
  statusViewLine l;
  l.Kind = std::move(kind);
  l.Text = std::move(text);
  l.Status = std::move(status);
  return l;
}

std::vector<std::string> Ids(const std::vector<HitRect>& v) {
  std::vector<std::string> out;
  for (const auto& h : v) out.push_back(h.id);
  return out;
}

// 200 % and 250 % are common on small laptop screens: the layout and the
// fonts keep the screen's scale there.
TEST(Dpi, ScalesWithTheScreen) {
  // Halves round up: 10 at 120 dpi is 12.5 and gives 13. The scale is held at both ends: 72 dpi
  // leaves 18 as it is, and 600 dpi gives the same 50 as 480.
  struct Case {
    int dpi, n, want;
  } cases[] = {{96, 10, 10}, {120, 10, 13}, {144, 10, 15}, {192, 10, 20}, {240, 10, 25}, {144, 34, 51},
               {120, 6, 8},  {192, 18, 36}, {72, 18, 18},  {480, 10, 50}, {600, 10, 50}};
  for (const auto& c : cases) EXPECT_EQ(dpiScale(c.n, c.dpi), c.want) << c.dpi << " " << c.n;
  for (Font f : {Font::Body, Font::Small}) {
    EXPECT_EQ(FontPixelHeight(f, 192), 2 * FontPixelHeight(f, 96));
    // 240 / 96 is 2.5, so both sides are multiplied by two to compare whole numbers.
    EXPECT_EQ(FontPixelHeight(f, 240) * 2, 5 * FontPixelHeight(f, 96));
  }
}

TEST(Palette, StatusMarks) {
  EXPECT_EQ(statusMark("Done").glyph, "✓");
  EXPECT_EQ(statusMark("Done").color, colOK);
  // Case does not matter to statusMark, but spaces do: " ok" below is not trimmed and falls
  // through to the plain bullet.
  EXPECT_EQ(statusMark("FAILED").color, colBad);
  EXPECT_EQ(statusMark("running").glyph, "○");
  EXPECT_EQ(statusMark("pending").color, colSlate);
  EXPECT_EQ(statusMark(" ok").glyph, "•");
  // Blue 0x19 sits in the high byte and red 0x0F in the low one, the reverse of an RGB literal.
  EXPECT_EQ(colBg, 0x19140Fu) << "COLORREF is 0x00BBGGRR";
}

TEST(Measure, FloorsAndTheNarrowWidth) {
  RecordingCanvas c;
  std::string long_text(200, 'x');
  // Below 40 pixels the text is not wrapped and the one-line floor of 18 comes back; one pixel
  // more and the same 200 letters take several lines.
  EXPECT_EQ(measureWrappedText(c, Font::Small, 39, long_text, 96), 18);
  EXPECT_GT(measureWrappedText(c, Font::Small, 40, long_text, 96), 18);
  EXPECT_EQ(measureLineHeight(&c, Font::Small, 300, "short", 0, 96), 18);
  // Without a canvas there is nothing to measure with, so the floor of 16 is used; a larger
  // minimum passed by the caller, 30 on the next line, wins over it.
  EXPECT_EQ(measureLineHeight(nullptr, Font::Small, 300, "short", 0, 96), 16);
  EXPECT_EQ(measureLineHeight(nullptr, Font::Small, 300, "short", 30, 96), 30);
}

TEST(Paint, MarginsAndEmptyLists) {
  for (auto [dpi, margin] : {std::pair{96, 18}, {144, 27}, {192, 36}}) {
    RecordingCanvas c;
    PaintOutput out;
    PaintInput in{.dpi = dpi};
    paintStatusLines(&c, {L("meta", "facts")}, 400, 600, 0, true, in, out);
    ASSERT_NE(c.TextOp("facts"), nullptr);
    EXPECT_EQ(c.TextOp("facts")->r.left, margin);
    EXPECT_EQ(c.TextOp("facts")->r.right, 400 - margin);
  }
  RecordingCanvas c;
  PaintOutput out;
  // Kinds the painter does not know take no height, so the bottom stays at the top margin of 12.
  EXPECT_EQ(paintStatusLines(&c, {L("nonsense", "x"), L("banner2")}, 400, 600, 0, true, {}, out), 12);
  EXPECT_TRUE(c.ops.empty());
  PaintClient(c, {}, 400, 600, 100, {}, out);
  ASSERT_EQ(c.ops.size(), 3u);  // background, footer band, separator
  // The separator is one pixel high at the top of the footer band, 600 - 100 = 500, and inset by
  // 16 on both sides.
  EXPECT_EQ(c.ops[2].r, (Rect{16, 500, 384, 501}));
  EXPECT_TRUE(out.actionRects.empty() && out.blockRects.empty());
}

TEST(Paint, ActionChips) {
  statusViewLine step = L("prepStep", "Действия", "pending");
  step.ResourceID = "nalog";
  step.Actions = "configure:Настроить;configure-browser:Браузер;configure-sos:СОС;configure-crypto:Крипто";
  RecordingCanvas c;
  PaintOutput out;
  bool busy = false;
  // Captures busy by reference, so setting it later changes what this same input reports.
  PaintInput in{.workplaceBusy = [&] { return busy; }};
  paintStatusLines(&c, {step}, 400, 600, 0, true, in, out);
  ASSERT_EQ(out.actionRects.size(), 4u);
  EXPECT_EQ(out.actionRects[0].id, "prep-action:nalog|configure");
  EXPECT_EQ(out.actionRects[0].rect.Width(), 75);
  // The chips are right-aligned as a group: 312 pixels wide, from 70 to the right margin at 400 -
  // 18 = 382.
  EXPECT_EQ(out.actionRects[3].rect.right - out.actionRects[0].rect.left, 318 - 6);
  EXPECT_EQ(out.actionRects[3].rect.right, 382);
  // The configure chip of an actions line is highlighted even when ready.
  const auto* chip = c.TextOp("Настроить");
  EXPECT_EQ(chip->c, colDarkText);

  busy = true;
  c.ops.clear();
  out = {};
  paintStatusLines(&c, {step}, 400, 600, 0, true, in, out);
  // While the workplace is busy the chips are still drawn, in the muted colour, but register
  // nothing, so a click on them finds no action.
  EXPECT_TRUE(out.actionRects.empty());
  EXPECT_EQ(c.TextOp("Настроить")->c, colMuted);

  step.Actions = "a:" + std::string(20, 'x');
  step.ResourceID.clear();
  busy = false;
  out = {};
  paintStatusLines(&c, {step}, 400, 600, 0, true, in, out);
  ASSERT_EQ(out.actionRects.size(), 1u);
  // measureTextWidthApprox would give twenty letters 12 + 7 * 20 = 152 pixels; the chip is held to
  // 88.
  EXPECT_EQ(out.actionRects[0].rect.Width(), 88);
  // Without a resource the id has no "|" part, the form ParseAction reads back as an action with
  // an empty resource.
  EXPECT_EQ(out.actionRects[0].id, "prep-action:a");
}

TEST(Paint, ResourceRowHitOrder) {
  statusViewLine row = L("resourceRow", "Личный кабинет", "warn");
  row.ResourceID = "nalog";
  RecordingCanvas c;
  PaintOutput out;
  paintStatusLines(&c, {L("blockTitle", "Ресурсы РБ", "resources"), row}, 480, 600, 0, true, {}, out);
  EXPECT_EQ(Ids(out.blockRects), (std::vector<std::string>{"resources"}));
  // The order is part of the result, since HitTest takes the first match: the two buttons come
  // before the title area, which here toggles the row as well.
  EXPECT_EQ(Ids(out.actionRects), (std::vector<std::string>{"resource-toggle:nalog", "resource-settings:nalog",
                                                            "resource-toggle:nalog"}))
      << "no open rectangle while the resource cannot be opened";
  EXPECT_EQ(c.TextOp("Настроить")->c, colBtnText) << "highlighted only with CanConfigure";
  const Rect& toggle = out.actionRects[0].rect;
  EXPECT_EQ(out.actionRects[1].rect.left - toggle.right, 5);
  EXPECT_EQ(out.actionRects[2].rect, (Rect{18, toggle.top - 3, toggle.left - 5, toggle.top - 3 + 30}));

  row.CanOpen = row.CanConfigure = true;
  out = {};
  c.ops.clear();
  paintStatusLines(&c, {row}, 480, 600, 0, true, {}, out);
  EXPECT_EQ(out.actionRects[2].id, "resource-open:nalog");
  // An openable row is clickable up to the right margin, 480 - 18 = 462, which runs under both
  // buttons. They keep their clicks only because they are registered earlier.
  EXPECT_EQ(out.actionRects[2].rect.right, 462);
  EXPECT_EQ(c.TextOp("Настроить")->c, colDarkText);

  // The icon: a square of the catalogue's pixels, the title after it; a
  // resource without one, or a copy that fails, keeps the title at the margin.
  PaintInput in{.icon = [](const std::string& id, int size, Color, std::vector<std::uint32_t>& px) {
    if (id != "nalog") return false;
    px.assign(static_cast<size_t>(size) * size, 0xFF123456u);
    return true;
  }};
  c.ops.clear();
  paintStatusLines(&c, {row}, 480, 600, 0, true, in, out);
  ASSERT_EQ(c.ops[0].what, "icon");
  // The 18-pixel icon is centred in the 30-pixel row: (30 - 18) / 2 = 6 below the row's top at 12.
  EXPECT_EQ(c.ops[0].r, XYWH(18, 12 + 6, 18, 18));
  EXPECT_EQ(c.ops[0].c, 0xFF123456u);
  EXPECT_EQ(c.TextOp("Личный кабинет")->r.left, 18 + 18 + 6);
  // Makes the canvas refuse the pixel copy, although the callback still delivers an icon.
  c.bitmaps = false;
  c.ops.clear();
  paintStatusLines(&c, {row}, 480, 600, 0, true, in, out);
  EXPECT_EQ(c.TextOp("Личный кабинет")->r.left, 18);
  row.ResourceID = "stub";
  c.ops.clear();
  paintStatusLines(&c, {row}, 480, 600, 0, true, in, out);
  EXPECT_EQ(c.ops[0].what, "text") << "no icon for a resource without one";
}

TEST(Paint, ProgressChatAndCompose) {
  RecordingCanvas c;
  PaintOutput out;
  statusViewLine full = L("progress", "p"), none = L("progress", "p");
  full.Progress = 150;
  none.Progress = -5;
  paintStatusLines(&c, {full}, 400, 600, 0, true, {}, out);
  // 150 is clamped to a full bar, which ends at the right margin. Operation 0 is the track and
  // operation 1 the filled part.
  EXPECT_EQ(c.ops[1].r.right, 382);
  EXPECT_EQ(c.ops[1].c, colAccent);
  c.ops.clear();
  paintStatusLines(&c, {none}, 400, 600, 0, true, {}, out);
  EXPECT_EQ(c.ops[1].what, "text") << "only the track";

  c.ops.clear();
  paintStatusLines(&c, {L("chatMsg", "hi", "mine")}, 140, 600, 0, true, {}, out);  // W = 104, W-36 < 80
  // 104 - 36 = 68 is under the minimum of 80, so the bubble takes the whole width between the
  // margins.
  EXPECT_EQ(c.ops[0].r, (Rect{18, 12, 122, 46}));
  c.ops.clear();
  paintStatusLines(&c, {L("chatMsg", "hi", "mine")}, 400, 600, 0, true, {}, out);
  // With room enough the bubble is 364 - 36 = 328 wide, and one's own message is pushed to the
  // right margin, leaving 54 as its left edge.
  EXPECT_EQ(c.ops[0].r.left, 382 - 328);

  out = {};
  paintStatusLines(&c, {L("chatCompose")}, 400, 600, 0, true, {}, out);
  EXPECT_TRUE(out.actionRects.empty());
  ASSERT_TRUE(out.chatInputRect);
  // The line is 28 high from 12. The input sits 4 pixels in from the sides and 2 from top and
  // bottom of its box, and the 104 on the right are the 96-pixel button and a gap of 8. That makes
  // 22, 14, 274, 38.
  EXPECT_EQ(*out.chatInputRect, (Rect{22, 14, 382 - 104 - 4, 12 + 28 - 2}));
  paintStatusLines(&c, {L("chatCompose")}, 400, 600, 0, true, {.chatInputHasText = true}, out);
  EXPECT_EQ(Ids(out.actionRects), (std::vector<std::string>{"send"}));
  // While a message is on its way the text typed meanwhile stays, and the
  // button says the message is going instead of sending it again.
  out = {};
  c.ops.clear();
  paintStatusLines(&c, {L("chatCompose")}, 400, 600, 0, true, {.chatInputHasText = true, .chatSending = true}, out);
  EXPECT_TRUE(out.actionRects.empty());
  ASSERT_NE(c.TextOp("отправляется…"), nullptr);
  EXPECT_EQ(c.TextOp("Отправить"), nullptr);
  // Tab from the box puts a ring round «Отправить».
  auto ring = [&](bool focused) {
    c.ops.clear();
    paintStatusLines(&c, {L("chatCompose")}, 400, 600, 0, true, {.sendFocused = focused}, out);
    return std::count_if(c.ops.begin(), c.ops.end(), [](const auto& o) { return o.what == "fill" && o.c == colText; });
  };
  // The ring is drawn as four thin fills, one for each side.
  EXPECT_EQ(ring(true), 4);
  EXPECT_EQ(ring(false), 0);
  PaintOutput measured;
  paintStatusLines(nullptr, {L("chatCompose")}, 400, 600, 0, false, {}, measured);
  EXPECT_TRUE(measured.chatInputRect) << "measuring places the input too";
}

TEST(Paint, StopsAboveTheFooterButMeasuresEverything) {
  std::vector<statusViewLine> lines(20, L("blockTitle", "t", "support"));
  RecordingCanvas c;
  PaintOutput out;
  // 42 per title from 12; the footer gap ends at 400 - 100 - 18 = 282.
  int bottom = paintStatusLines(&c, lines, 400, 400, 100, true, {}, out);
  // The seventh title starts at 12 + 6 * 42 = 264, above the stop at 282, and is laid out; the
  // eighth would start at 306.
  EXPECT_EQ(out.blockRects.size(), 7u);
  EXPECT_EQ(bottom, 12 + 7 * 42);
  // kMeasureHeight puts the stop far below the content, so all twenty titles count and the result
  // is 852.
  EXPECT_EQ(paintStatusLines(nullptr, lines, 400, kMeasureHeight, 100, false, {}, out), 12 + 20 * 42);
}

// A window lower than its content scrolls the area above the footer: what is
// scrolled away registers nothing, the end of the content can be reached,
// and nothing clickable reaches into the footer band.
TEST(Paint, ScrolledContent) {
  std::vector<statusViewLine> lines(20, L("blockTitle", "t", "support"));
  lines.back().Status = "manage";
  const int H = 400, F = 100;  // a title every 42 pixels from 12
  PaintOutput measured;
  int bottom = paintStatusLines(nullptr, lines, 400, kMeasureHeight, F, false, {}, measured);
  ASSERT_EQ(bottom, 12 + 20 * 42);
  int max = MaxScroll(bottom, H, F, 96);
  // 852 + 18 - 300 = 570: the footer gap belongs to the scrolled content, so the last line can
  // come to rest above the gap.
  EXPECT_EQ(max, bottom + 18 - 300);
  EXPECT_EQ(ClampScroll(max + 50, bottom, H, F, 96), max);
  EXPECT_EQ(ClampScroll(-5, bottom, H, F, 96), 0);
  EXPECT_EQ(MaxScroll(100, H, F, 96), 0) << "content that fits does not scroll";

  RecordingCanvas c;
  PaintOutput out;
  paintStatusLines(&c, lines, 400, H, F, true, {.scrollY = max}, out);
  ASSERT_FALSE(out.blockRects.empty());
  EXPECT_EQ(out.blockRects.back().id, "manage") << "the last line is reached";
  // At full scroll the last title starts at 12 + 19 * 42 - 570 = 240 and ends at 276, clear of the
  // stop at 282.
  EXPECT_LE(out.blockRects.back().rect.bottom, H - F - 18);
  for (const auto& b : out.blockRects) {
    EXPECT_GE(b.rect.top, 0);
    EXPECT_LE(b.rect.bottom, H - F);
  }
  EXPECT_LT(out.blockRects.size(), 9u) << "lines scrolled off the top register nothing";

  // A title that starts above the stop and reaches under the footer band
  // (276..312) is cut at the band.
  out = {};
  paintStatusLines(&c, lines, 400, H, F, true, {.scrollY = 30}, out);
  EXPECT_EQ(out.blockRects.back().rect, (Rect{18, 276, 382, H - F}));
}

TEST(Paint, ScrollToShowAndTheNewNotice) {
  // View: 400 - 100 - 18 = 282 pixels.
  struct Case {
    // In order: already visible; 330 - 282 = 48 brings the bottom edge in; scrolling up stops at
    // the span's top; a span inside 100..382 moves nothing; 400 pixels do not fit in 282, so the
    // top wins; back to the start.
    int scroll, top, bottom, want;
  } cases[] = {{0, 50, 80, 0},       {0, 300, 330, 48},  {200, 100, 130, 100},
               {100, 150, 200, 100}, {0, 500, 900, 500}, {300, 0, 30, 0}};
  for (const auto& k : cases)
    EXPECT_EQ(ScrollToShow(k.scroll, k.top, k.bottom, 400, 100, 96), k.want) << k.top << ".." << k.bottom;

  std::vector<statusViewLine> prev{L("tip", "a"), L("notice", "old")};
  EXPECT_FALSE(NewNotice(prev, prev));
  EXPECT_EQ(NewNotice(prev, {L("tip", "a"), L("notice", "Чат: не привязано")}), 1u);
  EXPECT_FALSE(NewNotice(prev, {L("tip", "old")}));

  // The spans place each line before scrolling, also when scrolled.
  RecordingCanvas c;
  PaintOutput out;
  paintStatusLines(&c, {L("meta", "m"), L("unknown"), L("notice", "n")}, 400, 600, 0, true, {.scrollY = 5}, out);
  ASSERT_EQ(out.spans.size(), 3u);
  // The span ignores the scroll of 5. The unknown line after it takes no height, so the notice
  // starts at 29, where this one ends.
  EXPECT_EQ(out.spans[0], (std::pair{12, 29}));
  EXPECT_EQ(out.spans[1], (std::pair{-1, -1}));
  EXPECT_EQ(out.spans[2].first, 29);
}

// The chat edit control goes where the paint drew its box, at the paint's
// width, and only while the box is wholly inside the content area.
TEST(Paint, ChatInputFollowsThePaint) {
  std::vector<statusViewLine> lines{L("chatCompose")};
  RecordingCanvas c;
  PaintOutput out;
  paintStatusLines(&c, lines, 300, 600, 0, true, {}, out);
  ASSERT_TRUE(out.chatInputRect);
  EXPECT_EQ(out.chatInputRect->right, 282 - 96 - 8 - 4) << "left of «Отправить» at this width";
  out = {};
  paintStatusLines(&c, lines, 300, 600, 0, true, {.scrollY = 20}, out);
  // The box would start at 14 - 20 = -6. Partly visible is not enough, because the edit control
  // cannot be cut the way a drawn box can.
  EXPECT_FALSE(out.chatInputRect) << "scrolled off the top";
  out = {};
  std::vector<statusViewLine> low(6, L("blockTitle", "t", "support"));
  low.push_back(L("hr"));
  low.push_back(L("chatCompose"));  // 278..306, the band starts at 300
  paintStatusLines(&c, low, 300, 400, 100, true, {}, out);
  // The line starts at 278, before the stop at 282, so it is laid out, but the input would end at
  // 304, inside the band.
  EXPECT_FALSE(out.chatInputRect) << "its line lies under the footer";
}

// A single line that does not fit ends with an ellipsis and keeps its whole
// text for the tooltip; one that fits has no tip.
TEST(Paint, CutSingleLinesEndWithAnEllipsis) {
  std::string host = "Агент  ·  DESKTOP-7QK2M1N  ·  online  ·  обычные";  // 48 × 7 = 336 pixels
  RecordingCanvas c;
  PaintOutput out;
  paintStatusLines(&c, {L("meta", host, "ok"), L("headerOrg", "ООО")}, 400, 600, 0, true, {}, out);
  EXPECT_TRUE(c.TextOp(host)->flags & kDTEndEllipsis);
  EXPECT_TRUE(out.tipRects.empty()) << "the facts line fits in 364 pixels";
  out = {};
  paintStatusLines(&c, {L("meta", host, "ok")}, 300, 600, 0, true, {}, out);
  // At this width 300 - 36 = 264 pixels are left for 336 of text, so the line is cut.
  EXPECT_EQ(Ids(out.tipRects), (std::vector<std::string>{host}));
  EXPECT_EQ(out.tipRects[0].rect, c.ops.back().r);
}

// The restart question is read whole: a short one keeps its one line, a long
// one wraps beside the buttons and the row grows by its lines.
TEST(Paint, TheRestartQuestionWraps) {
  // The content width less 200 for the two buttons and the gaps around them.
  const int tw = 364 - 200 - 12 - 18;  // 134 pixels: 19 letters a line
  const struct {
    std::string question;
    int lines;
  } cases[] = {{"Нужна перезагрузка", 1}, {"Для завершения настройки нужна перезагрузка ПК", 3}};
  for (const auto& cs : cases) {
    RecordingCanvas c;
    PaintOutput out;
    int bottom =
        paintStatusLines(&c, {L("rebootRow", cs.question, "warn"), L("hr")}, 400, 600, 0, true, {}, out);
    const auto* q = c.TextOp(cs.question);
    ASSERT_NE(q, nullptr) << cs.question;
    EXPECT_EQ(q->r.Width(), tw);
    EXPECT_TRUE(out.tipRects.empty()) << "nothing is cut";
    // One line keeps the fixed row height of 28; three lines need 18 * 3 + 10 = 64.
    int row = cs.lines == 1 ? 28 : 18 * cs.lines + 10;
    // The rule after the row adds its 14, and 4 is the gap below the row, so the bottom shows how
    // far the row has grown.
    EXPECT_EQ(bottom, 12 + row + 4 + 14) << cs.question;
    if (cs.lines > 1) {
      EXPECT_TRUE(q->flags & kDTWordBreak);
      EXPECT_FALSE(q->flags & kDTEndEllipsis);
      EXPECT_EQ(q->r.Height(), 18 * cs.lines);
    }
    EXPECT_EQ(Ids(out.actionRects), (std::vector<std::string>{"reboot-later", "reboot-now"}));
    EXPECT_EQ(out.actionRects[1].rect, (Rect{382 - 100, 12 + 2, 382, 12 + 26})) << "the buttons stay by its first line";
  }
}

TEST(Paint, SupportTitleMarksUnread) {
  RecordingCanvas c;
  PaintOutput out;
  PaintInput in{.unreadChat = [] { return 2; }};
  paintStatusLines(&c, {L("blockTitle", "Тех. поддержка", "support")}, 400, 600, 0, true, in, out);
  // The title says only that something is new; the count of 2 does not appear.
  ASSERT_NE(c.TextOp("Тех. поддержка  · новое"), nullptr);
  EXPECT_EQ(c.TextOp("Тех. поддержка  · новое")->c, colBad);
}

TEST(HitTest, BlocksFirstEdgesIncluded) {
  std::vector<HitRect> blocks{{"support", {10, 10, 100, 40}}};
  std::vector<HitRect> actions{{"cabinet", {10, 10, 100, 40}}, {"site", {10, 50, 100, 60}}, {"x", {10, 50, 100, 60}}};
  // (100, 40) is the bottom right corner and still counts as inside. Both lists hold the same
  // rectangle, and the block wins.
  EXPECT_TRUE(HitTest(blocks, actions, 100, 40)->block);
  // "site" and "x" share a rectangle; the earlier entry is taken.
  EXPECT_EQ(HitTest(blocks, actions, 10, 60)->id, "site");
  EXPECT_FALSE(HitTest(blocks, actions, 101, 45));
}

TEST(Actions, ParsePrefixes) {
  // The split is at the first "|", so "a|b|c" gives resource a and action "b|c". A known prefix
  // with nothing after it keeps its kind with empty parts, while an unknown id is kOther.
  struct Case {
    std::string id;
    Action::Kind kind;
    std::string resource, action;
  } cases[] = {
      {"prep-action:eschf|browser-apply", Action::kPrepAction, "eschf", "browser-apply"},
      {"prep-action:sos-update", Action::kPrepAction, "", "sos-update"},
      {"prep-action:a|b|c", Action::kPrepAction, "a", "b|c"},
      {"prep-action:", Action::kPrepAction, "", ""},
      {"resource-settings:nalog", Action::kSettings, "nalog", ""},
      {"resource-toggle:", Action::kToggle, "", ""},
      {"resource-open:fszn", Action::kOpen, "fszn", ""},
      {"common-autoupdate", Action::kAutoUpdate, "", ""},
      {"bogus", Action::kOther, "", ""},
  };
  for (const auto& c : cases) {
    Action a = ParseAction(c.id);
    EXPECT_EQ(a.kind, c.kind) << c.id;
    EXPECT_EQ(a.resource, c.resource) << c.id;
    EXPECT_EQ(a.action, c.action) << c.id;
  }
}

TEST(Icon, NearestNeighbourOverTheBackground) {
  std::vector<std::uint8_t> pix(128 * 128 * 4, 0);
  // Only the top source row is opaque, with the column number in byte 0; the other rows stay
  // transparent. Byte 0 comes out in bits 16 to 23, so the scaler also swaps the channel order.
  for (int x = 0; x < 128; ++x) pix[(x) * 4 + 0] = static_cast<std::uint8_t>(x), pix[x * 4 + 3] = 255;
  std::vector<std::uint32_t> out(18 * 18);
  ASSERT_TRUE(ScaleIconBGRA({128, 128, pix.data()}, 18, colBg, out.data()));
  EXPECT_EQ((out[1] >> 16) & 0xFF, 7u);    // source column 128 * 1 / 18
  EXPECT_EQ((out[17] >> 16) & 0xFF, 120u); // source column 128 * 17 / 18
  // A transparent pixel is exactly the background, opaque.
  EXPECT_EQ(out[18], 0xFF000000u | (RedOf(colBg) << 16) | (GreenOf(colBg) << 8) | BlueOf(colBg));
  EXPECT_FALSE(ScaleIconBGRA({0, 128, pix.data()}, 18, colBg, out.data()));
  EXPECT_FALSE(ScaleIconBGRA({128, 128, pix.data()}, 0, colBg, out.data()));
}

}  // namespace
}  // namespace orvid::ui
