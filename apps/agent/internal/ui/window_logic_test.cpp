/*
 * Checks the window's decisions and the footer's layout with fixed numbers, mostly at 96 DPI,
 * where scaled and plain pixels are equal. Time is never read from a real clock: each test starts
 * from a made-up t0 and passes t0 plus an offset, so the limits can be hit exactly. The throttle
 * and click tests are sequences in which each call depends on the state the calls before it left,
 * so their lines cannot be reordered freely. The other tests compare independent inputs with
 * expected results.
 */
#include "internal/ui/window_logic.h"

#include <gtest/gtest.h>

#include "internal/ui/footer.h"

namespace orvid::ui {
namespace {

using namespace std::chrono_literals;

// The four flags go to PlanFooter in the order of the fields. The last row, bound with the other
// three flags off, expects no button at all.
TEST(Footer, PlansPerState) {
  struct Case {
    bool pairing, bound, cta, manage;
    std::vector<int> visible_in_order;
  } cases[] = {
      {false, true, false, true, {1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009}},
      {false, true, true, true, {1004, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009}},
      {true, false, false, false, {1001, 1003, 1005, 1006, 1007, 1008, 1009}},
      {true, true, true, false, {1001, 1003, 1005, 1004, 1006, 1007, 1008, 1009}},
      {false, false, false, false, {1001, 1003, 1005, 1006, 1007, 1008, 1009}},
      {false, true, false, false, {}},
  };
  for (const auto& c : cases) {
    FooterPlan p = PlanFooter(c.pairing, c.bound, c.cta, c.manage);
    std::vector<int> got;
    // The order may list buttons that are not visible, so it is filtered by the visible set before
    // comparing; this checks both parts of the plan at once.
    for (int id : p.order)
      if (p.visible.count(id)) got.push_back(id);
    // The four flags are printed as digits, so a failure names its row, for example 0110.
    EXPECT_EQ(got, c.visible_in_order) << c.pairing << c.bound << c.cta << c.manage;
  }
  // Button 1001 changes its caption with the binding, and 1003 has its own caption during pairing,
  // so labels are checked apart from the order.
  EXPECT_EQ(PlanFooter(false, false, false, true).labels[1001], "Привязать ПК");
  EXPECT_EQ(PlanFooter(false, true, false, true).labels[1001], "Кабинет");
  EXPECT_EQ(PlanFooter(true, true, false, true).labels[1003], "Новый код");
}

TEST(Footer, GridAndHeight) {
  int fh = footerHeight(3, true, 96);
  // Three rows of 34, two gaps of 8, then 18 and 12 around them: 148 pixels.
  EXPECT_EQ(fh, 3 * 34 + 2 * 8 + 18 + 12);
  // The row count is capped, so nine rows take no more height than four.
  EXPECT_EQ(footerHeight(9, true, 96), footerHeight(4, true, 96));
  EXPECT_EQ(footerHeight(3, false, 96), 0);

  FooterGrid g = LayoutFooter(8, 460, 700, fh, 96);
  EXPECT_EQ(g.rows, 3);
  // Three columns lose 24 for the side margins and 16 for two gaps: (460 - 40) / 3 = 140.
  int w = (460 - 24 - 16) / 3;
  EXPECT_EQ(g.buttons[0], XYWH(12, 700 - fh + 18, w, 34));
  // Index 4 is the second button of the second row: x is 12 + 140 + 8 = 160, and y is one row step
  // of 34 + 8 = 42 below the first row.
  EXPECT_EQ(g.buttons[4], XYWH(12 + w + 8, 700 - fh + 18 + 42, w, 34));
  EXPECT_EQ(g.buttons[7], XYWH(12 + w + 8, 700 - fh + 18 + 84, w, 34));
  g = LayoutFooter(2, 460, 700, fh, 96);
  // Two buttons share the width between them instead of leaving a third column empty: (460 - 32) /
  // 2 = 214.
  EXPECT_EQ(g.buttons[1].Width(), (460 - 24 - 8) / 2);
  g = LayoutFooter(9, 200, 700, fh, 96);
  // An even split of 200 would give 53 pixels, so the minimum of 90 takes over and the row runs
  // past the window's edge.
  EXPECT_EQ(g.buttons[2].Width(), 90);
  EXPECT_GT(g.buttons[2].right, 200) << "narrow windows keep the minimum width";
  // 34 pixels at 144 DPI are 34 * 1.5 = 51.
  EXPECT_EQ(LayoutFooter(8, 690, 1000, footerHeight(3, true, 144), 144).buttons[0].Height(), 51);
}

// The second flag turns 1004 into a primary button, the third picks the pressed fill and the
// fourth mutes the label. 1008 keeps its danger fill while pressed.
TEST(Footer, Looks) {
  EXPECT_EQ(LookFor(1001, false, false, false).fill, colPrimary);
  EXPECT_EQ(LookFor(1001, false, true, false).fill, colPrimaryPressed);
  EXPECT_EQ(LookFor(1004, true, false, false).fill, colPrimary);
  EXPECT_EQ(LookFor(1004, false, false, false).fill, colPanel);
  EXPECT_EQ(LookFor(1008, false, true, false).fill, colDanger);
  EXPECT_EQ(LookFor(1008, false, false, true).label, colMuted);
}

TEST(Geometry, FirstSizeAndPosition) {
  struct Size {
    int saved_w, saved_h;
    Rect work;
    // In order: the default fits; the height is cut to 500 - 24; the minimum beats a small screen;
    // a saved width one below 360 is ignored; a saved height of 290 is accepted but raised to 320.
    int w, h;
  } sizes[] = {
      {0, 0, {0, 0, 1024, 700}, 440, 560}, {0, 0, {0, 0, 600, 500}, 440, 476}, {0, 0, {0, 0, 350, 300}, 380, 320},
      {359, 600, {0, 0, 1920, 1080}, 440, 560}, {400, 290, {0, 0, 1920, 1080}, 400, 320},
  };
  for (const auto& s : sizes) EXPECT_EQ(defaultWindowSize(96, s.saved_w, s.saved_h, s.work), std::pair(s.w, s.h));
  // At one and a half times the scale, 440 x 560 becomes 660 x 840.
  EXPECT_EQ(defaultWindowSize(144, 0, 0, Rect{0, 0, 3000, 2000}), std::pair(660, 840));

  Rect work{0, 0, 1024, 740};
  // Zero for both saved coordinates means none saved, so the default place is used.
  EXPECT_EQ(defaultWindowPos(96, 440, 560, 0, 0, work), std::pair(80, 60));
  // Only x overflows the work area, so only x is moved, and y keeps its saved 100.
  EXPECT_EQ(defaultWindowPos(96, 440, 560, 2000, 100, work), std::pair(1024 - 440 - 8, 100));
  EXPECT_EQ(defaultWindowPos(96, 440, 560, -50, -3, work), std::pair(8, 8));
}

TEST(Geometry, FitToContent) {
  // A default line has none of the wide kinds; one resourceRow among the lines is enough to ask
  // for 480.
  std::vector<statusViewLine> plain(1), wide(1);
  wide[0].Kind = "resourceRow";
  Rect big{0, 0, 1920, 1080};
  // The saved 800 has no effect here because snap is set; the same width counts two lines below,
  // where snap is off.
  EXPECT_EQ(FitContentWidth(plain, true, 800, 16, big.Width(), 96), 460);
  EXPECT_EQ(FitContentWidth(wide, true, 800, 16, big.Width(), 96), 480);
  // The frame is added back to show that the saved outer width survives the round trip.
  EXPECT_EQ(FitContentWidth(plain, false, 800, 16, big.Width(), 96) + 16, 800);
  // 370 - 16 = 354 is under the limit of 400, so the result is 420.
  EXPECT_EQ(FitContentWidth(plain, false, 370, 16, big.Width(), 96), 420);
  EXPECT_EQ(FitContentWidth(plain, true, 0, 16, 400, 96), 400 - 24 - 16);

  // Content needs a client of 500: 10 higher keeps, 17 higher shrinks.
  EXPECT_FALSE(DecideFit(false, 500, 460, 0, 0, 1040, 460, 510, 96).resize);
  // 517 is one more than the 16 pixels of slack above 500.
  auto f = DecideFit(false, 500, 460, 0, 0, 1040, 460, 517, 96);
  EXPECT_TRUE(f.resize);
  EXPECT_EQ(f.height, 500);
  // 497 is one below the 2 pixels of slack, so missing height is corrected much sooner than spare
  // height.
  EXPECT_TRUE(DecideFit(false, 500, 460, 0, 0, 1040, 460, 497, 96).resize);
  // The content is capped at 1040 - 40 = 1000 and the frame's 30 comes on top; the next line shows
  // the floor of 200 in the same way.
  EXPECT_EQ(DecideFit(true, 5000, 460, 8, 30, 1040, 0, 0, 96).height, 30 + 1000);
  EXPECT_EQ(DecideFit(true, 50, 460, 8, 30, 1040, 0, 0, 96).height, 30 + 200);
}

TEST(Refresh, ThrottlesWithATrailingPost) {
  // t0 is well away from zero, because a default time in last means that nothing was posted yet.
  base::MonoTime t0{std::chrono::seconds(1000)}, last{};
  bool trailing = false;
  auto d = DecideRefresh(t0, last, trailing, true, "not_installed");
  EXPECT_TRUE(d.post);
  d = DecideRefresh(t0 + 1s, last, trailing, true, "not_installed");
  EXPECT_FALSE(d.post);
  // This must stop the test on failure, since the next line reads the value.
  ASSERT_TRUE(d.trailingAfter);
  EXPECT_EQ(*d.trailingAfter, 500ms);
  // Still inside the window, but trailing is already set, so no second delay is handed out.
  d = DecideRefresh(t0 + 1200ms, last, trailing, true, "");
  EXPECT_FALSE(d.post);
  EXPECT_FALSE(d.trailingAfter) << "one trailing post per burst";
  TrailingRefreshFired(t0 + 1500ms, last, trailing);
  EXPECT_FALSE(trailing);
  // 1.6 s after the trailing post, which counts as the start of a new 1.5 s window.
  EXPECT_TRUE(DecideRefresh(t0 + 3100ms, last, trailing, true, "").post);

  // Unforced: throttled only while remote support is ready.
  last = t0;
  // This status has no throttle, so the request passes and moves last to t0 + 1 s; the following
  // times count from there.
  EXPECT_TRUE(DecideRefresh(t0 + 1s, last, trailing, false, "configured").post);
  d = DecideRefresh(t0 + 5s, last, trailing, false, "  READY ");
  EXPECT_FALSE(d.post);
  // 4 s of the 20 s have passed. The status matched in spite of its spaces and capitals.
  EXPECT_EQ(*d.trailingAfter, 16s);
  trailing = false;
  // 19 s after the last post is still held back; the next line, at exactly 20 s, passes.
  EXPECT_FALSE(DecideRefresh(t0 + 20s, last, trailing, false, "outbound_ok").post);
  EXPECT_TRUE(DecideRefresh(t0 + 21s, last, trailing, false, "outbound_ok").post);

  // A running operation's progress is not held back by the ready throttle.
  trailing = false;
  // The last post was at t0 + 21 s, so 1 s is inside the short window and 1.6 s, on the next line,
  // is outside it. Under the 20 s rule both would be held.
  EXPECT_FALSE(DecideRefresh(t0 + 22s, last, trailing, false, "ready", true).post);
  EXPECT_TRUE(DecideRefresh(t0 + 22600ms, last, trailing, false, "ready", true).post);
}

TEST(Clicks, ADoubleClickIsOnePress) {
  ClickGate g;
  base::MonoTime t0{std::chrono::hours(1)};
  EXPECT_TRUE(g.Accept("send", t0, 500ms));
  EXPECT_FALSE(g.Accept("send", t0 + 200ms, 500ms)) << "the second half of a double click";
  EXPECT_TRUE(g.Accept("resource-open:nalog", t0 + 300ms, 500ms)) << "another target is another press";
  // Accepted although the first "send" was 400 ms ago: the gate remembers only the last accepted
  // target, which is now the other one.
  EXPECT_TRUE(g.Accept("send", t0 + 400ms, 500ms));
  // Exactly 500 ms after the accepted click, and the limit itself already counts as a new press.
  EXPECT_TRUE(g.Accept("send", t0 + 900ms, 500ms)) << "after the double-click time";
}

// A click is taken against the layout the user saw: made before the change
// was painted or just after it, the layout before; later, the new one. A
// burst of changes (a toggle, then its refit) keeps the layout before it.
TEST(Clicks, AClickRightAfterTheLayoutMovedAimedAtTheLayoutSeen) {
  // Both layouts have a block in the same rectangle under different ids, so the id returned tells
  // which layout was used.
  const std::vector<HitRect> was{{"resources", {18, 46, 442, 82}}};
  const std::vector<HitRect> moved{{"support", {18, 46, 442, 82}}};
  const std::vector<HitRect> was_actions{}, moved_actions{{"common-autoupdate", {18, 100, 442, 124}}};
  base::MonoTime t0{std::chrono::hours(1)};
  const auto settle = 250ms;
  auto id = [](const std::optional<Hit>& h) { return h ? (h->block ? "block:" : "action:") + h->id : std::string("-"); };

  SeenLayout s;
  EXPECT_EQ(id(s.HitAt(100, 50, t0, settle)), "-") << "nothing painted yet";
  s.Painted(was, was_actions, t0, settle);
  // The click is recent, but the layout before the first paint is empty, so the lookup falls
  // through to the one shown.
  EXPECT_EQ(id(s.HitAt(100, 50, t0 + 10ms, settle)), "block:resources");
  s.Painted(was, was_actions, t0 + 5s, settle);  // the same layout again: no change
  s.Painted(moved, moved_actions, t0 + 6s, settle);
  const struct {
    base::Duration at;  // the click's time, from the change
    int y;
    const char* want;
  } cases[] = {
      {-80ms, 50, "block:resources"},   // made before the repaint, handled after it
      {100ms, 50, "block:resources"},   // the second click of a double click
      {100ms, 110, "action:common-autoupdate"},  // nothing there in the layout before
      {300ms, 50, "block:support"},     // the new layout has been seen
      {300ms, 110, "action:common-autoupdate"},
      {-20s, 50, "block:support"},      // a click time that wrapped
  };
  // The offset is from the change at t0 + 6 s. At -80 ms the old layout is used, while -20 s is
  // beyond the 10 s limit and is read as a wrapped clock.
  for (const auto& c : cases)
    EXPECT_EQ(id(s.HitAt(100, c.y, t0 + 6s + c.at, settle)), c.want) << c.at.count() << " " << c.y;

  // A burst: the refit paints again 50 ms after the toggle's paint.
  std::vector<HitRect> refit{{"support", {18, 40, 442, 76}}};
  // 50 ms is inside the settle time, so the remembered layout stays the one from before the
  // toggle, and the settle time starts again from this paint.
  s.Painted(refit, moved_actions, t0 + 6s + 50ms, settle);
  EXPECT_EQ(id(s.HitAt(100, 50, t0 + 6s + 120ms, settle)), "block:resources") << "the layout before the burst";
  // 350 ms after the refit, more than the 250 ms of settling, so the newest layout answers.
  EXPECT_EQ(id(s.HitAt(100, 50, t0 + 6s + 400ms, settle)), "block:support");
}

TEST(Checklist, SettledOnceNoStepIsUnderWay) {
  auto step = [](const char* st) {
    statusViewLine l;
    l.Kind = "step";
    l.Status = st;
    return l;
  };
  statusViewLine tip;
  tip.Kind = "tip";
  EXPECT_EQ(ChecklistState({tip}), "") << "no checklist shown";
  // The tip is not a step and stays out of the total of 3.
  EXPECT_EQ(ChecklistState({step("done"), step("running"), step("pending"), tip}), "2 of 3 steps under way");
  EXPECT_EQ(ChecklistState({step("done"), step(" Pending ")}), "1 of 2 steps under way");
  // A failed step is settled too: the text says that nothing is moving, not that all went well.
  EXPECT_EQ(ChecklistState({step("done"), step("failed"), tip}), "settled (2 steps)");
}

TEST(Refresh, ChatFlashEvery20s) {
  base::MonoTime t0{std::chrono::seconds(1000)}, last{};
  // A default time in last means no flash so far, so the first is due at once.
  EXPECT_TRUE(ChatFlashDue(t0, last));
  // The refusal leaves last at t0, which is why t0 + 20 s is due on the next line.
  EXPECT_FALSE(ChatFlashDue(t0 + 5s, last));
  EXPECT_TRUE(ChatFlashDue(t0 + 20s, last));
}

TEST(Links, BrowserRuleCabinetAndExplorer) {
  struct Case {
    std::string url;
    // The rows cover surrounding spaces, a capital scheme, a file address that does have a host,
    // addresses without one and a plain Windows path.
    bool ok;
  } cases[] = {
      {"https://orvid.example/app", true}, {" http://127.0.0.1:1/x ", true}, {"HTTPS://Orvid.example", true},
      {"file:///C:/x.exe", false},         {"file://host/share/x.exe", false}, {"javascript:alert(1)", false},
      {"orvid:connect/1", false},          {"C:\\Windows\\calc.exe", false}, {"ms-settings:", false},
      {"https:///nohost", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBrowserURL(c.url), c.ok) << c.url;

  // However many slashes end the root, the joined address has exactly one.
  for (std::string root : {"https://s.example", "https://s.example/", "https://s.example//"}) {
    EXPECT_EQ(CabinetURL(root, false, "", false, true, "d1"), "https://s.example/app/devices/d1");
    EXPECT_EQ(CabinetURL(root, false, "", true, true, "d1"), "https://s.example/admin/workstation");
    EXPECT_EQ(CabinetURL(root, false, "", false, false, "d1"), "https://s.example/download");
    // The pairing link wins even though engineer and bound are both set; with an empty link, on
    // the next line, the normal rules apply.
    EXPECT_EQ(CabinetURL(root, true, "https://s.example/bind/x", true, true, "d1"), "https://s.example/bind/x");
    EXPECT_EQ(CabinetURL(root, true, "", false, false, ""), "https://s.example/download");
  }
  // The path contains a space, which the quotes must keep inside one argument.
  EXPECT_EQ(ExplorerSelectCommandLine("C:\\Users\\Ivan Petrov\\session.log"),
            "explorer.exe /select,\"C:\\Users\\Ivan Petrov\\session.log\"");
  EXPECT_EQ(windowTitleWithVersion(" 1.2.3 "), "Orvid Agent  ·  v1.2.3");
  EXPECT_EQ(windowTitleWithVersion(""), "Orvid Agent");
}

TEST(Tray, MenuAndRefresher) {
  auto m = TrayMenu("s.example");
  // The loop over separators below indexes ten entries, so a wrong size has to end the test here.
  ASSERT_EQ(m.size(), 10u);
  std::vector<std::string> labels;
  for (const auto& i : m) labels.push_back(i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Статус…", "Привязать ПК", "Кабинет", "Открыть Orvid RD",
                                              "Установить в Program Files", "Проверить обновление", "Открыть лог",
                                              "Сайт s.example", "Полное удаление", "Выход"}));
  std::vector<int> seps;
  for (int i = 0; i < 10; ++i)
    if (m[i].separatorAfter) seps.push_back(i);
  // Checking against the named indexes ties the constants to the menu's real order.
  EXPECT_EQ(seps, (std::vector<int>{kTrayRD, kTrayLog, kTraySite, kTrayUninstall}));
  EXPECT_FALSE(RefreshTrayItems(true, false, false).bindEnabled);
  auto r = RefreshTrayItems(false, true, true);
  EXPECT_TRUE(r.bindEnabled);
  EXPECT_FALSE(r.installEnabled);
  EXPECT_EQ(r.installLabel, "Установлен в Program Files");
  // Running from Program Files without a working service still allows an install.
  EXPECT_TRUE(RefreshTrayItems(false, true, false).installEnabled);
}

}  // namespace
}  // namespace orvid::ui
