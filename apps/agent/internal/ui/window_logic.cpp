/*
 * Turns plain values such as DPI, saved geometry, status lines and clock readings into the status
 * window's decisions, without touching a window. Geometry is settled in steps: a wished size or
 * place, then limits from the work area, then minimum sizes where they apply. The refresh and
 * flash throttles keep no state of their own; they read and update times and flags that the caller
 * owns and must pass back on the next call. ClickGate and SeenLayout do hold state, and HitAt
 * answers from what earlier Painted calls recorded.
 */
#include "internal/ui/window_logic.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/ui/palette.h"

namespace orvid::ui {

using namespace std::chrono_literals;

std::pair<int, int> defaultWindowSize(int dpi, int saved_w, int saved_h, std::optional<Rect> work) {
  int w = dpiScale(440, dpi), h = dpiScale(560, dpi);
  // Both saved sizes must reach their minimum or neither is used: a saved 359 x 600 falls back to
  // the scaled 440 x 560.
  if (saved_w >= 360 && saved_h >= 280) {
    w = saved_w;
    h = saved_h;
  }
  if (work) {
    int m = dpiScale(24, dpi);
    int ww = work->Width() - m, wh = work->Height() - m;
    // A work area that leaves 200 pixels or less is ignored here, so a tiny or empty rectangle
    // cannot shrink the window.
    if (ww > 200 && ww < w) w = ww;
    if (wh > 200 && wh < h) h = wh;
  }
  // The minimum is applied last and wins over the work area: at 96 DPI a 350 x 300 area first
  // gives 326 x 276, then 380 x 320.
  return {std::max(w, dpiScale(380, dpi)), std::max(h, dpiScale(320, dpi))};
}

std::pair<int, int> defaultWindowPos(int dpi, int w, int h, int saved_x, int saved_y, std::optional<Rect> work) {
  int x = dpiScale(80, dpi), y = dpiScale(60, dpi);
  // A saved position of exactly 0, 0 counts as none saved; one non-zero coordinate is enough to
  // use both.
  if (saved_x != 0 || saved_y != 0) {
    x = saved_x;
    y = saved_y;
  }
  if (work) {
    if (x < work->left) x = work->left + dpiScale(8, dpi);
    if (y < work->top) y = work->top + dpiScale(8, dpi);
    // Right and bottom are checked after left and top, so they have the last word. With x = 2000,
    // w = 440 and a right edge of 1024, x becomes 576 at 96 DPI.
    if (x + w > work->right) x = work->right - w - dpiScale(8, dpi);
    if (y + h > work->bottom) y = work->bottom - h - dpiScale(8, dpi);
  }
  return {x, y};
}

int FitContentWidth(const std::vector<statusViewLine>& lines, bool snap, int saved_w, int frame_w, int work_w,
                    int dpi) {
  bool wide = std::any_of(lines.begin(), lines.end(), [](const statusViewLine& l) {
    return l.Kind == "resourceRow" || l.Kind == "rebootRow" || l.Kind == "prepStep";
  });
  int cw = dpiScale(wide ? 480 : 460, dpi);
  // saved_w is an outer width, so the frame comes off to get a client width. A snap ignores it and
  // takes the default.
  if (!snap && saved_w >= 360) cw = saved_w - frame_w;
  // The test is at 400 but the replacement is 420: a client width of 354 becomes 420, while 405 is
  // kept.
  if (cw < dpiScale(400, dpi)) cw = dpiScale(420, dpi);
  int w = work_w - dpiScale(24, dpi);
  // The screen limit comes after the minimum and may go below it: 400 of work width and a frame of
  // 16 give 360.
  if (w > 200 && w < frame_w + cw) cw = w - frame_w;
  return cw;
}

FitDecision DecideFit(bool snap, int needed, int content_w, int frame_w, int frame_h, int work_h, int cur_w,
                      int cur_h, int dpi) {
  needed = std::max(needed, dpiScale(200, dpi));
  // The floor of 200 also holds for the upper limit, so a very small work_h never gives a negative
  // or tiny height.
  int highest = std::max(work_h - dpiScale(40, dpi), dpiScale(200, dpi));
  FitDecision f;
  f.width = frame_w + content_w;
  f.height = frame_h + std::min(needed, highest);
  // The tolerances stop small differences from resizing the window again and again. For a target
  // height of 500 at 96 DPI, 498 to 516 is left alone. Being too wide is no reason by itself; only
  // a snap corrects that.
  f.resize = snap || cur_h < f.height - dpiScale(2, dpi) || cur_w < f.width - dpiScale(4, dpi) ||
             cur_h > f.height + dpiScale(16, dpi);
  return f;
}

std::string windowTitleWithVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.empty()) return "Orvid Agent";
  return "Orvid Agent  ·  v" + std::string(v);
}

RefreshDecision DecideRefresh(base::MonoTime now, base::MonoTime& last_at, bool& trailing, bool force,
                              std::string_view rd_stat, bool progress_running) {
  RefreshDecision d;
  // A zero window means no throttle, which is what unforced requests get while rd_stat is neither
  // of the two ready words.
  base::Duration window{};
  if (force || progress_running) {
    window = 1500ms;
  } else {
    std::string s = base::ToLower(base::TrimSpace(rd_stat));
    if (s == "ready" || s == "outbound_ok") window = 20s;
  }
  // A default last_at means nothing was posted yet, so the first request passes.
  bool recent = last_at != base::MonoTime{} && window > base::Duration{} && now - last_at < window;
  if (!recent) {
    last_at = now;
    d.post = true;
    return d;
  }
  // Dropped requests leave last_at alone, so a steady stream cannot push the next post away. The
  // flag stays set until TrailingRefreshFired clears it; a drop 1 s into a 1.5 s window asks for
  // 500 ms.
  if (!trailing) {
    trailing = true;
    d.trailingAfter = std::chrono::duration_cast<base::Duration>(window - (now - last_at));
  }
  return d;
}

void TrailingRefreshFired(base::MonoTime now, base::MonoTime& last_at, bool& trailing) {
  last_at = now;
  trailing = false;
}

bool ChatFlashDue(base::MonoTime now, base::MonoTime& last_flash) {
  if (last_flash != base::MonoTime{} && now - last_flash < 20s) return false;
  last_flash = now;
  return true;
}

// A refused click does not update the stored target or time, so the double-click time runs from
// the last accepted click.
bool ClickGate::Accept(std::string_view id, base::MonoTime now, base::Duration double_click) {
  // A clock that went back (the message time wraps) never joins two clicks.
  if (any_ && id == last_ && now >= at_ && now - at_ < double_click) return false;
  any_ = true;
  last_ = std::string(id);
  at_ = now;
  return true;
}

void SeenLayout::Painted(std::vector<HitRect> blocks, std::vector<HitRect> actions, base::MonoTime now,
                         base::Duration settle) {
  Layout next{std::move(blocks), std::move(actions)};
  // Repainting the same layout must not restart the settle time, or frequent repaints would keep
  // the older layout in use.
  if (next == shown_) return;
  // Within the settle time before_ stays as it was and only shown_ moves on. This must run before
  // shown_ is overwritten, because it moves the old value out.
  if (!changed_ || now < since_ || now - since_ >= settle) before_ = std::move(shown_);
  shown_ = std::move(next);
  since_ = now;
  changed_ = true;
}

std::optional<Hit> SeenLayout::HitAt(int x, int y, base::MonoTime at, base::Duration settle) const {
  // A click time far before the change is a clock that wrapped, not a click
  // made before the paint.
  bool recent = changed_ && (at < since_ ? since_ - at < 10s : at - since_ < settle);
  // Where the layout before had nothing, the click aimed at what is there now
  // (the window just shown, say).
  if (recent)
    if (auto h = HitTest(before_.blocks, before_.actions, x, y)) return h;
  return HitTest(shown_.blocks, shown_.actions, x, y);
}

std::string ChecklistState(const std::vector<statusViewLine>& lines) {
  int n = 0, open = 0;
  for (const auto& l : lines) {
    if (l.Kind != "step") continue;
    ++n;
    std::string s = base::ToLower(base::TrimSpace(l.Status));
    // Any other status counts as finished, a failed step included.
    if (s == "running" || s == "pending") ++open;
  }
  if (n == 0) return {};
  if (open == 0) return "settled (" + std::to_string(n) + " steps)";
  return std::to_string(open) + " of " + std::to_string(n) + " steps under way";
}

bool IsBrowserURL(std::string_view raw) {
  // A parsed address can still lack a host or be opaque, as with "ms-settings:", so both are
  // checked before the scheme.
  auto u = base::ParseURL(base::TrimSpace(raw));
  if (!u || u->host.empty() || !u->opaque.empty()) return false;
  return u->scheme == "https" || u->scheme == "http";
}

std::string CabinetURL(std::string_view site_home, bool pairing_active, std::string_view bind_url, bool engineer,
                       bool bound, std::string_view device_id) {
  // The order is the precedence: an active pairing link, then the engineer page, then the bound
  // device, then the download page.
  if (pairing_active && !bind_url.empty()) return std::string(bind_url);
  std::string root(base::TrimRight(site_home, "/"));
  if (engineer) return root + "/admin/workstation";
  if (bound) return root + "/app/devices/" + std::string(device_id);
  return root + "/download";
}

std::string ExplorerSelectCommandLine(std::string_view path) {
  return "explorer.exe /select,\"" + std::string(path) + "\"";
}

// The order of the entries must match the kTray index constants in the header; moving one means
// changing both.
std::vector<TrayItem> TrayMenu(std::string_view site) {
  std::string domain(site);
  return {
      {"Статус…", "Окно готовности ПК"},
      {"Привязать ПК", "Открыть browser pairing для этого ПК"},
      {"Кабинет", "Чат и заявки на " + domain},
      {"Открыть Orvid RD", "Окно RustDesk", true},
      {"Установить в Program Files", "Копировать в Program Files + Windows-служба (UAC)"},
      {"Проверить обновление", "Self-update агента"},
      {"Открыть лог", "Журнал агента", true},
      {"Сайт " + domain, "Главная", true},
      {"Полное удаление", "Удалить агент, настройки и привязку (нужна повторная привязка)", true},
      {"Выход", "Полностью закрыть агент"},
  };
}

TrayRefresh RefreshTrayItems(bool bound, bool from_pf, bool service_ok) {
  TrayRefresh r;
  r.bindEnabled = !bound;
  // Both conditions are needed: without a working service the install entry stays enabled even
  // when running from Program Files.
  if (from_pf && service_ok) {
    r.installEnabled = false;
    r.installLabel = "Установлен в Program Files";
  } else {
    r.installLabel = "Установить в Program Files";
  }
  return r;
}

}  // namespace orvid::ui
