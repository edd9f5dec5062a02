/*
 * Lays the status lines out from top to bottom, draws them on a Canvas and turns clicks back into
 * actions. The same Painter code serves a measuring pass and a drawing pass, so heights agree
 * between the two; only the drawing pass applies the scroll offset and collects hit and tooltip
 * rectangles. Those rectangles carry string ids, which HitTest returns for a point and ParseAction
 * splits into a kind, a resource and an action, so the ids built here and the prefixes parsed at
 * the end must change together. The scroll functions work on the content bottom and line spans
 * that paintStatusLines produces.
 */
#include "internal/ui/paint.h"

#include <algorithm>

#include "internal/base/text.h"

namespace orvid::ui {
namespace {

// Counts characters by skipping UTF-8 continuation bytes, whose top bits are 10: the two bytes of
// "ж" count once.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// The state of one pass over the lines. It refers to the caller's input and output, so it must not
// outlive the call. L and R are the left and right edges of the text column and W its width. With
// draw off nothing is painted, but each line must still return the advance it would have when
// drawn.
struct Painter {
  Canvas* c;
  bool draw;
  const PaintInput& in;
  PaintOutput& out;
  int L, R, W;
  int viewBottom;  // the content area ends here (the footer band below)

  int d(int n) const { return dpiScale(n, in.dpi); }
  void Fill(const Rect& r, Color col) {
    if (draw && c) c->Fill(r, col);
  }
  void Text(Font f, Color col, const Rect& r, std::string_view t, unsigned flags) {
    if (draw && c) c->Text(f, col, r, t, flags);
  }
  void HLine(int x0, int x1, int y, Color col) { Fill({x0, y, x1, y + 1}, col); }
  // Hit rectangles are cut to the content area, so that nothing scrolled
  // away or lying under the footer band takes a click.
  std::optional<Rect> Visible(const Rect& r) const {
    Rect v{r.left, std::max(r.top, 0), r.right, std::min(r.bottom, viewBottom)};
    if (v.top >= v.bottom) return std::nullopt;
    return v;
  }
  void Action(std::string id, const Rect& r) {
    // The measuring pass works in unscrolled positions, so rectangles from it would take clicks in
    // the wrong places.
    if (!draw) return;
    if (auto v = Visible(r)) out.actionRects.push_back({std::move(id), *v});
  }
  // One line of text; a cut one ends with an ellipsis and keeps its whole
  // text for the tooltip.
  void Single(Font f, Color col, const Rect& r, const std::string& t, unsigned flags = kSingleLine) {
    if (!draw || !c) return;
    c->Text(f, col, r, t, flags | kDTEndEllipsis);
    if (c->TextWidth(f, t) > r.Width())
      if (auto v = Visible(r)) out.tipRects.push_back({t, *v});
  }
  int Measure(Font f, int width, std::string_view t, int min) { return measureLineHeight(c, f, width, t, min, in.dpi); }
  void Button(const Rect& r, Color fill, Color ink, std::string_view label) {
    Fill(r, fill);
    Text(Font::Small, ink, r, label, kCentred);
  }

  // Returns the advance of one line; -1 for a kind that is not laid out.
  int Line(const statusViewLine& l, int y) {
    const std::string& k = l.Kind;
    if (k == "tip" || k == "notice" || k == "prepTip") {
      // The spacing around the text is part of the returned advance. A tip whose text measures 16
      // units advances 8 + 16 + 8 = 32.
      int before = k == "tip" ? d(8) : k == "notice" ? d(6) : 0;
      int x = k == "prepTip" ? L + d(10) : L;
      int w = k == "prepTip" ? W - d(10) : W;
      int min = k == "tip" ? d(16) : k == "notice" ? d(18) : d(14);
      int after = k == "tip" ? d(8) : k == "notice" ? d(10) : d(6);
      int h = Measure(Font::Small, w, l.Text, min);
      Text(Font::Small, k == "notice" ? colWarn : colMuted, XYWH(x, y + before, w, h), l.Text, kDTWordBreak);
      return before + h + after;
    }
    if (k == "headerOrg") {
      Single(Font::Small, colAccent, XYWH(L, y, W, d(16)), l.Text);
      return d(16) + d(1);
    }
    if (k == "meta") {
      Single(Font::Small, MetaColor(l.Status), XYWH(L, y, W, d(14)), l.Text);
      return d(15) + d(2);
    }
    if (k == "mode") {
      Color col = l.Status == "ok" ? colOK : l.Status == "bad" ? colBad : colWarn;
      Single(Font::Small, col, XYWH(L, y, W, d(14)), l.Text);
      return d(15) + d(1);
    }
    if (k == "section") {
      int y0 = y + d(10);
      Text(Font::Small, colMuted, XYWH(L, y0, W, d(16)), base::ToUpper(l.Text), kSingleLine);
      // From here positions are absolute, hence the subtraction of y in the result: 10 + 18 + 4 +
      // 8 = 40 units for a section.
      int ly = y0 + d(18) + d(4);
      HLine(L, R, ly, colLine);
      return ly + d(8) - y;
    }
    if (k == "hr") {
      Fill({L + d(6), y + d(6), R - d(6), y + d(7)}, colLine);
      return d(14);
    }
    if (k == "step") {
      int mw = d(20);
      // The text wraps in the width left beside the mark, and the mark's box takes the same
      // height, so the row grows with the text.
      int h = Measure(Font::Body, W - mw, l.Text, d(20));
      Mark m = statusMark(l.Status);
      Text(Font::Body, m.color, XYWH(L, y, mw, h), m.glyph, kDTSingleLine);
      Text(Font::Body, colText, XYWH(L + mw, y, W - mw, h), l.Text, kDTWordBreak);
      return h + d(6);
    }
    if (k == "banner") {
      int y0 = y + d(6);
      int h = Measure(Font::Small, W - d(14), l.Text, d(36));
      // The box keeps 8 units above and below the measured text and is never lower than 48. A text
      // of 36 units gives 52, and the line advances 6 + 52 + 8 = 66.
      int B = std::max(h + d(16), d(48));
      Fill({L, y0, R, y0 + B}, colBannerBg);
      Fill({L, y0, L + d(3), y0 + B}, colWarn);
      Text(Font::Small, colWarn, XYWH(L + d(10), y0 + d(8), W - d(14), B - d(12)), l.Text, kDTWordBreak);
      return d(6) + B + d(8);
    }
    if (k == "rebootRow") {
      int H = d(28), bw = d(100), bh = d(24), gap = d(6);
      int by = y + (H - bh) / 2;
      // The whole question is read, its warning about unsaved work too: a
      // question longer than its line wraps and the row grows.
      int tw = W - 2 * bw - 2 * gap - d(18);
      int th = Measure(Font::Small, tw, l.Text, d(16));
      // A text measured at 16 units needs 26, so the row stays at 28 and is drawn as one line; at
      // 32 it needs 42 and wraps. The buttons are placed from H rather than rowH, so they stay at
      // the top of a grown row.
      int rowH = std::max(H, th + d(10));
      if (rowH == H) Single(Font::Small, colWarn, XYWH(L, y, tw, H), l.Text);
      else Text(Font::Small, colWarn, XYWH(L, y + d(5), tw, th), l.Text, kDTWordBreak);
      Rect later{R - 2 * bw - gap, by, R - bw - gap, by + bh};
      Button(later, colPanel, colBtnText, "Позже");
      Action("reboot-later", later);
      Rect now{R - bw, by, R, by + bh};
      Button(now, colWarn, colDarkText, "Сейчас");
      Action("reboot-now", now);
      return rowH + d(4);
    }
    if (k == "blockTitle") {
      int H = d(36);
      Fill({L, y, R, y + H}, colPanel);
      HLine(L, R, y + H - 1, colLine);
      Text(Font::Body, colAccent, XYWH(L + d(10), y, d(22), H), l.Expanded ? "▾" : "▸", kSingleLine);
      // A block title keeps its block's id in Status, which is also the id reported for a click.
      // The unread count is asked for only while drawing; the suffix changes the text but not the
      // row's height.
      bool unread = draw && l.Status == "support" && in.unreadChat && in.unreadChat() > 0;
      Single(Font::Body, unread ? colBad : colText, XYWH(L + d(34), y, W - d(34), H),
             unread ? l.Text + "  · новое" : l.Text);
      if (draw)
        if (auto v = Visible({L, y, R, y + H})) out.blockRects.push_back({l.Status, *v});
      return H + d(6);
    }
    if (k == "checkRow") {
      int H = d(24), S = d(15);
      int bx = L + d(10), by = y + (H - S) / 2;
      Rect box{bx, by, bx + S, by + S};
      Fill(box, colPanel);
      // The frame is four fills one pixel thick, at any DPI.
      Fill({box.left, box.top, box.right, box.top + 1}, colLine);
      Fill({box.left, box.bottom - 1, box.right, box.bottom}, colLine);
      Fill({box.left, box.top, box.left + 1, box.bottom}, colLine);
      Fill({box.right - 1, box.top, box.right, box.bottom}, colLine);
      if (l.Checked) {
        Fill({box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, colAccent);
        Text(Font::Small, colWhite, box, "✓", kCentred);
      }
      Single(Font::Body, l.Checked ? colOK : colText, XYWH(box.right + d(8), y, W - S - d(18), H), l.Text);
      // The whole row takes the click, not just the box.
      Action("common-autoupdate", {L, y, R, y + H});
      return H + d(3);
    }
    if (k == "resourceRow") return ResourceRow(l, y);
    if (k == "prepStep") return PrepStep(l, y);
    if (k == "progress") {
      Fill({L, y + d(4), R, y + d(10)}, colLine);
      // A percent outside 0 to 100 would draw the bar past its track or backwards. At 40 percent a
      // track of 500 pixels is filled for 200.
      int p = std::clamp(l.Progress, 0, 100);
      int fw = (R - L) * p / 100;
      if (fw > 0) Fill({L, y + d(4), L + fw, y + d(10)}, colAccent);
      Single(Font::Small, colMuted, XYWH(L, y + d(10), W, d(14)), l.Text);
      return d(22) + d(6);
    }
    if (k == "linkRow") {
      int H = d(28), bw = (W - d(8)) / 2;
      // Both halves are built alike; the id given here is matched whole by ParseAction.
      auto link = [&](int x, std::string_view label, const char* id) {
        Rect r = XYWH(x, y, bw, H);
        Fill(r, colPanel);
        HLine(r.left, r.right, r.top, colLine);
        HLine(r.left, r.right, r.bottom - 1, colLine);
        Text(Font::Small, colMuted, r, label, kCentred);
        Action(id, r);
      };
      link(L, "Кабинет", "cabinet");
      link(L + d(8) + bw, in.siteDomain, "site");
      return H + d(8);
    }
    if (k == "chatMsg") {
      int P = d(8);
      // A bubble is 36 units narrower than the column, which leaves room to show its side: the
      // user's own messages go right, the others left. Where that would leave under 80 units, it
      // takes the full width: a column of 110 would give 74, so it stays 110.
      int B = W - d(36) < d(80) ? W : W - d(36);
      int h = Measure(Font::Small, B - 2 * P, l.Text, d(16));
      int Q = std::max(h + 2 * P, d(28));
      bool mine = l.Status == "mine";
      int left = mine ? R - B : L;
      Fill({left, y, left + B, y + Q}, mine ? colChatMine : colChatTheirs);
      Text(Font::Small, colText, XYWH(left + P, y + P, B - 2 * P, h), l.Text, kDTWordBreak);
      return Q + d(6);
    }
    if (k == "chatCompose") {
      int H = d(28);
      Rect box{L, y, R - d(96) - d(8), y + H};
      Fill(box, colEditBg);
      HLine(box.left, box.right, box.top, colLine);
      HLine(box.left, box.right, box.bottom - 1, colLine);
      // The measuring pass reports this rectangle without the visibility test, and in unscrolled
      // coordinates.
      Rect input{box.left + d(4), box.top + d(2), box.right - d(4), box.bottom - d(2)};
      // The edit control is a child window: it is placed only where the
      // paint shows its box whole, never over the footer or off the top.
      if (!draw || (box.top >= 0 && box.bottom <= viewBottom)) out.chatInputRect = input;
      Rect send{R - d(96), y, R, y + H};
      // Sending is tested before the text, so a message under way cannot be sent twice from here.
      // Only the state with text registers the "send" rectangle; the two grey buttons take no
      // click.
      if (in.chatSending) {
        Button(send, colPanel, colMuted, "отправляется…");
      } else if (in.chatInputHasText) {
        Button(send, colPrimary, colWhite, "Отправить");
        Action("send", send);
      } else {
        Button(send, colPanel, colMuted, "Отправить");
      }
      // The focus frame is drawn over whichever of the three buttons is shown.
      if (in.sendFocused) {
        HLine(send.left, send.right, send.top, colText);
        HLine(send.left, send.right, send.bottom - 1, colText);
        Fill({send.left, send.top, send.left + 1, send.bottom}, colText);
        Fill({send.right - 1, send.top, send.right, send.bottom}, colText);
      }
      return H + d(6);
    }
    return -1;
  }

  int ResourceRow(const statusViewLine& l, int y) {
    // The buttons are set from the right edge leftwards, each one placed from its neighbour. The
    // widths and gaps add up to 84 + 5 + 84 + 5 + 28 = 206 units, which is where the toggle
    // begins; the title gets what remains, but at least 60.
    int H = d(30), bh = d(24), G = d(5);
    int t = y + (H - bh) / 2;
    Rect open{R - d(84), t, R, t + bh};
    Rect settings{open.left - G - d(84), t, open.left - G, t + bh};
    Rect toggle{settings.left - G - d(28), t, settings.left - G, t + bh};
    Color title = l.Status == "ok" ? colOK : l.Status == "warn" ? colWarn : l.Status == "pending" ? colMuted : colText;
    int tx = L;
    std::vector<std::uint32_t> px;
    // The order of the tests matters: the icon reader fills px first, and the size check must pass
    // before Bitmap gets the bare pointer, which carries no length. An 18-pixel icon needs exactly
    // 324 values. If any step fails, the title simply starts at the left edge.
    if (draw && c && in.icon && in.icon(l.ResourceID, d(18), colBg, px) &&
        px.size() == static_cast<size_t>(d(18)) * d(18) && c->Bitmap(L, y + (H - d(18)) / 2, d(18), px.data()))
      tx = L + d(18) + d(6);
    Single(Font::Body, title, {tx, y, tx + std::max(toggle.left - G - tx, d(60)), y + H}, l.Text);
    Fill(toggle, l.Expanded ? colPrimary : colPanel);
    Text(Font::Small, l.Expanded ? colWhite : colBtnText, toggle, l.Expanded ? "▾" : "▸", kCentred);
    Action("resource-toggle:" + l.ResourceID, toggle);
    // CanConfigure changes only the colours: the settings button takes clicks either way, whereas
    // the open button below registers its rectangle only with CanOpen.
    if (l.CanConfigure) Button(settings, colWarn, colDarkText, "Настроить");
    else Button(settings, colPanel, colBtnText, "Настроить");
    Action("resource-settings:" + l.ResourceID, settings);
    if (l.CanOpen) {
      Button(open, colPrimary, colWhite, "Открыть");
      Action("resource-open:" + l.ResourceID, open);
    } else {
      Button(open, colPanel, colMuted, "Открыть");
    }
    // The title area toggles the row too, under the same id as the small arrow button. It ends
    // before the toggle so that the buttons keep their own clicks.
    Action("resource-toggle:" + l.ResourceID, {L, y, toggle.left - G, y + H});
    HLine(L, R, y + H - 1, colLine);
    return H + d(3);
  }

  int PrepStep(const statusViewLine& l, int y) {
    std::vector<stepActionPair> acts = parseStepActions(l.Actions);
    int n = static_cast<int>(acts.size());
    int cw = 0;
    for (const auto& a : acts) cw = std::max(cw, measureTextWidthApprox(a.label, in.dpi));
    // All chips in a row share one width, that of the widest label held between 58 and 88 units.
    // The estimate needs no canvas, so the width does not depend on the pass.
    cw = std::min(std::max(cw, d(58)), d(88));
    int K = d(22), cg = d(4);
    // The space reserved for chips, including 6 units before the first. Four chips of 75 units
    // take 6 + 300 + 12 = 318; in a column of 464 the text then gets 464 - 26 - 318 = 120, and
    // never less than 72.
    int E = n > 0 ? d(6) + n * cw + (n - 1) * cg : 0;
    int T = std::max(W - d(10) - d(16) - E, d(72));
    int h = std::max(Measure(Font::Small, T, l.Text, d(16)), K);
    Fill({L + d(2), y, L + d(4), y + h}, colGuide);
    Mark m = statusMark(l.Status);
    Text(Font::Small, m.color, XYWH(L + d(10), y, d(16), h), m.glyph, kSingleLine);
    Text(Font::Small, colText, XYWH(L + d(10) + d(16), y, T, h), l.Text,
         kDTWordBreak | kDTVCenter | kDTEndEllipsis);
    if (n > 0 && draw) {
      // While workplace work is running the chips are still drawn, but as disabled and without hit
      // rectangles.
      bool disabled = in.workplaceBusy && in.workplaceBusy();
      // Skips the leading gap inside E, which makes the last chip end exactly at R.
      int x = R - E + d(6);
      int top = y + (h - K) / 2;
      for (const auto& a : acts) {
        Rect r{x, top, x + cw, top + K};
        bool hi = a.id == "configure" &&
                  (l.CanConfigure || l.Status == "warn" || l.Status == "failed" || l.Status == "pending");
        if (c) drawPrepChip(*c, Font::Small, r, a.label, disabled, hi);
        // With a resource the id reads like "prep-action:nalog|configure"; without one the bar is
        // left out. ParseAction relies on that bar to tell the two forms apart.
        if (!disabled)
          Action(l.ResourceID.empty() ? "prep-action:" + a.id : "prep-action:" + l.ResourceID + "|" + a.id, r);
        x += cw + cg;
      }
    }
    return h + d(3);
  }
};

}  // namespace

// The free strip kept above the footer. Painting, MaxScroll and ScrollToShow all take it from
// here, so that they agree on where the content should end.
int contentFooterGap(int dpi) { return dpiScale(18, dpi); }

// Estimates 12 units of padding plus 7 for each character: the nine letters of "Настроить" give
// 75. An empty label counts as one character, giving 19.
int measureTextWidthApprox(std::string_view label, int dpi) {
  int n = static_cast<int>(std::max<size_t>(RuneCount(label), 1));
  return dpiScale(12, dpi) + dpiScale(7, dpi) * n;
}

// Returns the y below the last line handled. With draw off, scrollY is ignored and the result is
// the content bottom that the scroll functions need. With draw on, it is shifted by the scroll and
// may come from an early stop, so it must not be used as the content height.
int paintStatusLines(Canvas* c, const std::vector<statusViewLine>& lines, int width, int height, int footer,
                     bool draw, const PaintInput& in, PaintOutput& out) {
  Painter p{c,     draw, in, out, dpiScale(18, in.dpi), width - dpiScale(18, in.dpi), width - 2 * dpiScale(18, in.dpi),
            height - footer};
  int scroll = draw ? std::max(in.scrollY, 0) : 0;
  int y = dpiScale(12, in.dpi) - scroll;
  int stop = height - footer - contentFooterGap(in.dpi);
  // Lines of an unknown kind, and those not reached before the early stop, keep the -1 pair.
  out.spans.assign(lines.size(), {-1, -1});
  for (size_t i = 0; i < lines.size(); ++i) {
    int top = y;
    int adv = p.Line(lines[i], y);
    if (adv < 0) continue;
    y += adv;
    // Adding the scroll back puts spans in content coordinates, the same in both passes.
    out.spans[i] = {top + scroll, y + scroll};
    // Lines further down would be out of view. The one that crosses the limit has already been
    // drawn and may reach into the footer band.
    if (draw && y > stop) break;
  }
  return y;
}

void PaintClient(Canvas& c, const std::vector<statusViewLine>& lines, int width, int height, int footer,
                 const PaintInput& in, PaintOutput& out) {
  // Drops the rectangles of the previous paint, which would otherwise go on taking clicks at old
  // positions.
  out = PaintOutput{};
  c.Fill({0, 0, width, height}, colBg);
  paintStatusLines(&c, lines, width, height, footer, true, in, out);
  if (footer > 0) {
    // The footer band is filled after the lines, so it covers whatever the last one drew below the
    // content area. Its hairline is left out when 8 units or less remain above it.
    c.Fill({0, height - footer, width, height}, colBg);
    if (dpiScale(8, in.dpi) < height - footer)
      c.Fill({dpiScale(16, in.dpi), height - footer, width - dpiScale(16, in.dpi), height - footer + 1}, colLine);
  }
}

// With content down to 900, a client height of 600, a footer of 80 and a gap of 18, the limit is
// 918 - 520 = 398. Content that fits gives 0.
int MaxScroll(int content_bottom, int client_h, int footer, int dpi) {
  return std::max(0, content_bottom + contentFooterGap(dpi) - (client_h - footer));
}

int ClampScroll(int scroll, int content_bottom, int client_h, int footer, int dpi) {
  return std::clamp(scroll, 0, MaxScroll(content_bottom, client_h, footer, dpi));
}

// Moves the scroll only as far as needed to show a span given in content coordinates. With a view
// of 502, a line at 700 to 740 seen from scroll 0 gives 238. The top is tested last, so it wins
// for a line taller than the view. Only the lower bound is applied here; ClampScroll holds the
// upper one.
int ScrollToShow(int scroll, int top, int bottom, int client_h, int footer, int dpi) {
  int view = client_h - footer - contentFooterGap(dpi);
  if (bottom - scroll > view) scroll = bottom - view;
  if (top - scroll < 0 || bottom - top > view) scroll = top;
  return std::max(scroll, 0);
}

// Finds the first notice whose text was not among the previous notices. One that merely moved is
// not new, and neither is the same text given again.
std::optional<size_t> NewNotice(const std::vector<statusViewLine>& prev, const std::vector<statusViewLine>& next) {
  for (size_t i = 0; i < next.size(); ++i) {
    if (next[i].Kind != "notice") continue;
    bool shown = std::any_of(prev.begin(), prev.end(),
                             [&](const statusViewLine& p) { return p.Kind == "notice" && p.Text == next[i].Text; });
    if (!shown) return i;
  }
  return std::nullopt;
}

std::optional<Hit> HitTest(const std::vector<HitRect>& blocks, const std::vector<HitRect>& actions, int x, int y) {
  // Block titles are tried before actions, and within a list the rectangle registered first wins.
  for (const auto& b : blocks)
    if (b.rect.Contains(x, y)) return Hit{true, b.id};
  for (const auto& a : actions)
    if (a.rect.Contains(x, y)) return Hit{false, a.id};
  return std::nullopt;
}

Action ParseAction(std::string_view id) {
  Action a;
  // Call it only after the prefix has matched, since it cuts by length alone. It copies the
  // remainder, so the Action does not depend on the caller's id.
  auto rest = [&](std::string_view prefix) { return std::string(id.substr(prefix.size())); };
  if (id == "cabinet") a.kind = Action::kCabinet;
  else if (id == "site") a.kind = Action::kSite;
  else if (id == "send") a.kind = Action::kSend;
  else if (id.starts_with("prep-action:")) {
    a.kind = Action::kPrepAction;
    std::string r = rest("prep-action:");
    // The first bar splits the text, so a resource id must not contain one. "nalog|configure"
    // gives resource nalog and action configure; without a bar the resource stays empty.
    size_t bar = r.find('|');
    if (bar == std::string::npos) {
      a.action = r;
    } else {
      a.resource = r.substr(0, bar);
      a.action = r.substr(bar + 1);
    }
  } else if (id.starts_with("resource-open:")) {
    a.kind = Action::kOpen;
    a.resource = rest("resource-open:");
  } else if (id.starts_with("resource-settings:")) {
    a.kind = Action::kSettings;
    a.resource = rest("resource-settings:");
  } else if (id.starts_with("resource-toggle:")) {
    a.kind = Action::kToggle;
    a.resource = rest("resource-toggle:");
  } else if (id == "reboot-now") a.kind = Action::kRebootNow;
  else if (id == "reboot-later") a.kind = Action::kRebootLater;
  else if (id == "common-autoupdate") a.kind = Action::kAutoUpdate;
  // An id that matches nothing leaves the kind at its initial value.
  return a;
}

}  // namespace orvid::ui
