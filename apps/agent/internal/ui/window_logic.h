// The window's decisions that do not need a window: first size and position,
// the fit to content, refresh throttles, the caption, links and the tray menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/ui/canvas.h"
#include "internal/ui/model.h"
#include "internal/ui/paint.h"

namespace orvid::ui {

// Saved geometry is plain pixels; work is the primary display's work area.
std::pair<int, int> defaultWindowSize(int dpi, int saved_w, int saved_h, std::optional<Rect> work);
std::pair<int, int> defaultWindowPos(int dpi, int w, int h, int saved_x, int saved_y, std::optional<Rect> work);

// The client width the content is fitted to.
int FitContentWidth(const std::vector<statusViewLine>& lines, bool snap, int saved_w, int frame_w, int work_w,
                    int dpi);
struct FitDecision {
  bool resize = false;
  int width = 0, height = 0;  // the window's outer size
};
// needed: content bottom + footer + gap; cur_*: the window's present size.
FitDecision DecideFit(bool snap, int needed_client_h, int content_w, int frame_w, int frame_h, int work_h, int cur_w,
                      int cur_h, int dpi);

std::string windowTitleWithVersion(std::string_view version);

// Refresh throttles, compared on the App's clock under its lock. A forced
// request inside 1.5 s, or an unforced one inside 20 s while remote support
// is ready, is not posted now; the first such drop asks for one trailing
// post when the window ends, so the last change of a burst is still shown.
// While a workplace operation runs its progress bar moves: unforced requests
// then pass as often as forced ones.
struct RefreshDecision {
  bool post = false;
  std::optional<base::Duration> trailingAfter;
};
RefreshDecision DecideRefresh(base::MonoTime now, base::MonoTime& last_at, bool& trailing_pending, bool force,
                              std::string_view rd_stat, bool progress_running = false);
// The trailing post goes out: it counts as a passed request.
void TrailingRefreshFired(base::MonoTime now, base::MonoTime& last_at, bool& trailing_pending);
// At most one chat flash every 20 s.
bool ChatFlashDue(base::MonoTime now, base::MonoTime& last_flash);

// One press, one command: a second click on the same target within the
// double-click time is the second half of a double click, not a new press.
class ClickGate {
 public:
  bool Accept(std::string_view id, base::MonoTime now, base::Duration double_click);

 private:
  bool any_ = false;
  std::string last_;
  base::MonoTime at_{};
};

// The hit rectangles as the user saw them. A click made right after the
// layout changed (before the change was painted, or within `settle` after)
// aimed at the layout shown before the change, where that had a target; a
// burst of changes keeps the layout shown before the burst. So the second click of a double click whose
// first one moved the content lands where the first one did.
class SeenLayout {
 public:
  void Painted(std::vector<HitRect> blocks, std::vector<HitRect> actions, base::MonoTime now, base::Duration settle);
  std::optional<Hit> HitAt(int x, int y, base::MonoTime at, base::Duration settle) const;

 private:
  struct Layout {
    std::vector<HitRect> blocks, actions;
    bool operator==(const Layout&) const = default;
  };
  Layout shown_, before_;
  bool changed_ = false;
  base::MonoTime since_{};
};

// The readiness checklist as the window lists it, for the log: empty when it
// is not shown; "settled" once no step is still under way or waiting.
std::string ChecklistState(const std::vector<statusViewLine>& lines);

// The one rule for what goes to the browser: http and https addresses with a
// host; never a file, a program or another protocol handler.
bool IsBrowserURL(std::string_view url);
// The cabinet page for the binding and role; bind_url already canonical.
std::string CabinetURL(std::string_view site_home, bool pairing_active, std::string_view bind_url, bool engineer,
                       bool bound, std::string_view device_id);
// Explorer's /select, takes the path quoted after the comma.
std::string ExplorerSelectCommandLine(std::string_view path);

// The tray menu.
struct TrayItem {
  std::string label, tooltip;
  bool separatorAfter = false;
};
std::vector<TrayItem> TrayMenu(std::string_view site_domain);
inline constexpr int kTrayStatus = 0, kTrayBind = 1, kTrayCabinet = 2, kTrayRD = 3, kTrayInstall = 4,
                     kTrayUpdate = 5, kTrayLog = 6, kTraySite = 7, kTrayUninstall = 8, kTrayQuit = 9;
struct TrayRefresh {
  bool bindEnabled = true;
  bool installEnabled = true;
  std::string installLabel;
};
TrayRefresh RefreshTrayItems(bool bound, bool from_program_files, bool service_ok);

inline constexpr const char* kUninstallQuestion =
    "Полностью удалить Orvid Agent с этого ПК?\n\n• агент (Program Files / portable)\n• автозапуск и ярлыки\n"
    "• настройки, привязка и логи\n• изолированный Orvid RD\n\nЛичный RustDesk не затрагивается.\n"
    "Повторная привязка — только через браузер.";

}  // namespace orvid::ui
