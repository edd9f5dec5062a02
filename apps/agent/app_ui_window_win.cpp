// The status window: its own thread, class, controls, GDI painting and
// window procedure. Only this thread touches the window and its controls;
// the rest of the agent posts messages (app_ui_window.h).
#include <windows.h>
#include <commctrl.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "app_ui_window.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/thread_start.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"
#include "internal/ui/footer.h"
#include "internal/ui/paint.h"
#include "internal/ui/window_logic.h"
#include "orvid_build_config.h"

namespace orvid::agent {

bool uiLoadAppIcons(int dpi, HICON* big, HICON* small);  // app_ui_icons_win.cpp
std::pair<int, int> uiIconSizes(int dpi);
bool uiInitCommonControls();
unsigned uiToolInfoSize();

namespace {

constexpr UINT kMsgRefresh = WM_APP + 1, kMsgShow = WM_APP + 2, kMsgFit = WM_APP + 3;
// A chat message has gone; lParam: its text (a std::string the window deletes).
constexpr UINT kMsgSent = WM_APP + 4;
constexpr wchar_t kClassName[] = L"OrvidAgentStatusWnd";

constexpr int kScrollBarID = 1011;

// How long a changed layout takes to be seen: a click made sooner aimed at
// the layout before (half the double-click time, 250 ms by default).
base::Duration settleTime() { return std::chrono::milliseconds(GetDoubleClickTime() / 2); }
void Repaint(HWND h) { InvalidateRect(h, nullptr, TRUE); }

// The one status window of the process. Its procedure finds it through the
// window's GWLP_USERDATA; the rest of the agent reaches it only through the
// functions of uiwin below.
class StatusWindow {
 public:
  // Shared with other threads, under statusWindowMu.
  std::mutex statusWindowMu;
  HWND statusWindowHandle = nullptr;
  std::vector<ui::statusViewLine> statusLines;
  bool showRequested = false;  // a show asked for before the window existed
  std::atomic<App*> statusWindowApp{nullptr};
  std::once_flag threadOnce;
  std::atomic<bool> interactive{false};
  // A chat message is on its way: a second Enter or click meanwhile sends
  // nothing more (set on the window thread, cleared by the send's task).
  std::atomic<bool> sendInFlight{false};
  // A refresh for ended data is posted and not yet handled.
  std::atomic<bool> dataRefreshPosted{false};
  std::atomic<int> comctlMajorForTest{0};

  // Window thread only.
  std::vector<ui::HitRect> blockRects, actionRects, tipRects;
  HWND tooltip = nullptr;
  std::function<std::optional<ui::Rect>(HMONITOR)> workAreaForTest;

  std::string kbFocusForTest() const { return kbFocus; }
  HWND WindowHandle() {
    std::lock_guard lk(statusWindowMu);
    return statusWindowHandle;
  }
  void runStatusWindowThread();

 private:
  static LRESULT CALLBACK statusWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK chatEditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handleMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // handleMessage's table: one handler per message.
  LRESULT msgDestroy(HWND, WPARAM, LPARAM);
  LRESULT msgSize(HWND, WPARAM, LPARAM);
  LRESULT msgMouseWheel(HWND, WPARAM, LPARAM);
  LRESULT msgVScroll(HWND, WPARAM, LPARAM);
  LRESULT msgPaint(HWND, WPARAM, LPARAM);
  LRESULT msgClose(HWND, WPARAM, LPARAM);
  LRESULT msgEraseBackground(HWND, WPARAM, LPARAM);
  LRESULT msgDrawItem(HWND, WPARAM, LPARAM);
  LRESULT msgCommand(HWND, WPARAM, LPARAM);
  LRESULT msgColorEdit(HWND, WPARAM, LPARAM);
  LRESULT msgColorButton(HWND, WPARAM, LPARAM);
  LRESULT msgLButtonUp(HWND, WPARAM, LPARAM);
  LRESULT msgExitSizeMove(HWND, WPARAM, LPARAM);
  LRESULT msgDisplayChange(HWND, WPARAM, LPARAM);
  LRESULT msgDpiChanged(HWND, WPARAM, LPARAM);
  LRESULT msgKillFocus(HWND, WPARAM, LPARAM);
  LRESULT msgKeyDown(HWND, WPARAM, LPARAM);
  LRESULT msgRefresh(HWND, WPARAM, LPARAM);
  LRESULT msgShow(HWND, WPARAM, LPARAM);
  LRESULT msgFit(HWND, WPARAM, LPARAM);
  LRESULT msgSent(HWND, WPARAM, LPARAM);
  std::vector<std::string> focusOrder();
  std::optional<RECT> focusRect(const std::string& key);
  void moveFocus(HWND hwnd, bool back);
  void pressFocused(HWND hwnd);
  LRESULT editMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  int dpi(int n) const { return ui::dpiScale(n, currentDPI); }
  HWND Button(int id) const {
    return id >= ui::kBtnCabinet && id <= ui::kBtnQuit ? buttons[id - ui::kBtnCabinet] : nullptr;
  }
  ui::PaintInput MakePaintInput(int scroll = 0);
  std::vector<ui::statusViewLine> CopyLines();
  void recreateScaledFonts();
  void applyFontsToButtons();
  void applyScaledLook(HWND hwnd);
  std::optional<ui::Rect> MonitorWorkArea(HMONITOR m);
  int footerHeight();
  int estimateContentBottom(const std::vector<ui::statusViewLine>& lines, int width, ui::PaintOutput& out);
  int estimateContentBottom(const std::vector<ui::statusViewLine>& lines, int width);
  int scrollBarWidth() { return dpi(14); }  // inside the right margin of dpi(18)
  void updateScroll(HWND hwnd);
  void scrollTo(HWND hwnd, int y);
  void onVScroll(HWND hwnd, int code);
  void revealNotice(HWND hwnd, const std::vector<ui::statusViewLine>& prev,
                    const std::vector<ui::statusViewLine>& next);
  void layoutButtons(HWND hwnd);
  void updateStatusButtons(bool pairing);
  void paintOwnerButton(const DRAWITEMSTRUCT* di);
  void layoutChatInput(HWND);
  void sendChatMessage(const std::string& text);
  void startSend();
  void clearSentText(const std::string& sent);
  void fitWindowToContentEx(HWND hwnd, bool snap);
  void refitToChangedContent(HWND hwnd);
  void persistStatusWindowGeom(HWND hwnd);
  void refreshStatusModel();
  void updateTooltips(HWND hwnd);
  void paintStatus(HWND hwnd);
  void onCommand(HWND hwnd, int id, int code);
  void onClick(HWND hwnd, LPARAM lp);

  ui::SeenLayout seenLayout;  // what a click is taken against
  // Where the last paint drew the compose box whole; none: the edit is hidden.
  std::optional<ui::Rect> chatInputRect, placedChatRect;
  bool chatPlaced = false;
  int scrollY = 0;  // how far the content above the footer is scrolled
  ui::ClickGate clickGate;
  HWND scrollBar = nullptr;
  WNDPROC editProc = nullptr;
  bool chatInputHasText = false, installCallToAction = false, footerShown = true;
  bool sendFocused = false;  // Tab moved the keyboard from the chat box to «Отправить»
  // The painted control or footer button Tab moved the keyboard to
  // ("block:id", "action:id", "button:id"); empty: none. Its focus mark shows
  // only after a Tab, as Windows shows keyboard cues.
  std::string kbFocus;
  std::vector<int> buttonOrder;
  int footerRows = 3;
  int currentDPI = ui::baseDPI;
  HFONT bodyFont = nullptr, smallFont = nullptr;
  HBRUSH bgBrush = nullptr, panelBrush = nullptr, primaryBrush = nullptr, dangerBrush = nullptr,
         warnBrush = nullptr, editBrush = nullptr;
  HWND buttons[9] = {};
  std::atomic<HWND> editHwnd{nullptr};
  HMONITOR fittedMonitor = nullptr;  // the monitor of the last fit
  // The window's size and the content height of the last fit: a window the
  // user has not resized since follows its content when that grows or shrinks.
  SIZE fittedSize{};
  int fittedNeeded = 0;
  // What the log last said the window shows.
  std::string shownChecklist, shownNotice;
  bool toldTooltipRefused = false;
};

// Lives as long as the process: the window thread is never joined.
StatusWindow& TheStatusWindow() {
  static StatusWindow* const w = new StatusWindow;
  return *w;
}

std::string windowText(HWND h) {
  if (!h) return {};
  int n = GetWindowTextLengthW(h);
  if (n <= 0) return {};
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(h, buf.data(), n + 1);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return base::Narrow(buf);
}

// ----- GDI canvas ------------------------------------------------------------

class GdiCanvas : public ui::Canvas {
 public:
  GdiCanvas(HDC dc, HFONT body, HFONT small) : dc_(dc), body_(body), small_(small) {}
  void Fill(const ui::Rect& r, ui::Color c) override {
    RECT rc{r.left, r.top, r.right, r.bottom};
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc_, &rc, b);
    DeleteObject(b);
  }
  void Text(ui::Font f, ui::Color c, const ui::Rect& r, std::string_view text, unsigned flags) override {
    if (text.find('\0') != std::string_view::npos) return;
    Select(f);
    SetTextColor(dc_, c);
    std::wstring w = base::Widen(text);
    RECT rc{r.left, r.top, r.right, r.bottom};
    DrawTextW(dc_, w.c_str(), static_cast<int>(w.size()), &rc, flags);
  }
  int MeasureWrapped(ui::Font f, int width, std::string_view text) override {
    Select(f);
    std::wstring w = base::Widen(text);
    RECT rc{0, 0, width, 0};
    DrawTextW(dc_, w.c_str(), static_cast<int>(w.size()), &rc, DT_CALCRECT | DT_WORDBREAK);
    return rc.bottom - rc.top;
  }
  int TextWidth(ui::Font f, std::string_view text) override {
    Select(f);
    std::wstring w = base::Widen(text);
    RECT rc{0, 0, 0, 0};
    DrawTextW(dc_, w.c_str(), static_cast<int>(w.size()), &rc, DT_CALCRECT | DT_SINGLELINE);
    return rc.right - rc.left;
  }
  bool Bitmap(int x, int y, int size, const std::uint32_t* bgra) override {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = size;
    bi.bmiHeader.biHeight = -size;  // rows from the top
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return StretchDIBits(dc_, x, y, size, size, 0, 0, size, size, bgra, &bi, DIB_RGB_COLORS, SRCCOPY) > 0;
  }

 private:
  void Select(ui::Font f) {
    HFONT font = f == ui::Font::Body ? body_ : small_;
    if (font) SelectObject(dc_, font);
  }
  HDC dc_;
  HFONT body_, small_;
};

ui::PaintInput StatusWindow::MakePaintInput(int scroll) {
  ui::PaintInput in = uiPaintInput(statusWindowApp.load(), currentDPI, chatInputHasText, scroll);
  in.sendFocused = sendFocused;
  in.chatSending = sendInFlight.load();
  return in;
}

std::vector<ui::statusViewLine> StatusWindow::CopyLines() {
  std::lock_guard lk(statusWindowMu);
  return statusLines;
}

// ----- Fonts, DPI, geometry ------------------------------------------------------

// A saved width or height (96 DPI units; 0: none saved) in pixels at dpi.
int savedToPixels(int saved, int dpi) { return saved > 0 ? MulDiv(saved, dpi, ui::baseDPI) : 0; }

int queryDPI(HWND h) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  if (h) {
    static auto fn = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (fn) {
      UINT d = fn(h);
      if (d >= 96 && d <= 480) return static_cast<int>(d);
    }
  }
  HDC dc = GetDC(h);
  int d = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(h, dc);
  return d >= 96 && d <= 480 ? d : 96;
}

HFONT createUIFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

void StatusWindow::recreateScaledFonts() {
  if (bodyFont) DeleteObject(bodyFont);
  if (smallFont) DeleteObject(smallFont);
  bodyFont = createUIFont(-ui::FontPixelHeight(ui::Font::Body, currentDPI), 400);
  smallFont = createUIFont(-ui::FontPixelHeight(ui::Font::Small, currentDPI), 400);
}

void StatusWindow::applyFontsToButtons() {
  if (!bodyFont) return;
  for (HWND b : buttons)
    if (b) SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont), TRUE);
}

// What follows the window's DPI besides the layout: the fonts of the buttons
// and of the chat box, the tooltip's width and the window's icons.
void StatusWindow::applyScaledLook(HWND hwnd) {
  applyFontsToButtons();
  if (HWND e = editHwnd.load(); e && bodyFont) SendMessageW(e, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont), TRUE);
  if (tooltip) SendMessageW(tooltip, TTM_SETMAXTIPWIDTH, 0, dpi(420));
  HICON big = nullptr, small = nullptr;
  if (hwnd && uiLoadAppIcons(currentDPI, &big, &small)) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (small) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

// The work area of a monitor; on a second screen it is not the primary one's.
std::optional<ui::Rect> StatusWindow::MonitorWorkArea(HMONITOR m) {
  if (workAreaForTest) return workAreaForTest(m);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (m && GetMonitorInfoW(m, &mi)) return ui::Rect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  RECT r;
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
  return ui::Rect{r.left, r.top, r.right, r.bottom};
}

int StatusWindow::footerHeight() { return ui::footerHeight(footerRows, footerShown, currentDPI); }

// The edit control follows the paint, not this measure: the measure may run
// at another width than the window has.
int StatusWindow::estimateContentBottom(const std::vector<ui::statusViewLine>& lines, int width, ui::PaintOutput& out) {
  HDC dc = GetDC(nullptr);
  int bottom;
  if (dc) {
    GdiCanvas c(dc, bodyFont, smallFont);
    bottom = ui::paintStatusLines(&c, lines, width, ui::kMeasureHeight, footerHeight(), false, MakePaintInput(), out);
    ReleaseDC(nullptr, dc);
  } else {
    bottom = ui::paintStatusLines(nullptr, lines, width, ui::kMeasureHeight, footerHeight(), false, MakePaintInput(),
                                  out);
  }
  return bottom;
}
int StatusWindow::estimateContentBottom(const std::vector<ui::statusViewLine>& lines, int width) {
  ui::PaintOutput out;
  return estimateContentBottom(lines, width, out);
}

// ----- Scrolling the content above the footer ---------------------------------------

// The bar's range and place for the present size and content; a content
// that fits has no bar and no scroll.
void StatusWindow::updateScroll(HWND hwnd) {
  RECT rc;
  if (!hwnd || !GetClientRect(hwnd, &rc)) return;
  int F = footerHeight();
  int bottom = estimateContentBottom(CopyLines(), rc.right);
  scrollY = ui::ClampScroll(scrollY, bottom, rc.bottom, F, currentDPI);
  if (!scrollBar) return;
  int max = ui::MaxScroll(bottom, rc.bottom, F, currentDPI);
  if (max <= 0) {
    ShowWindow(scrollBar, SW_HIDE);
    return;
  }
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nPage = static_cast<UINT>(std::max<int>(rc.bottom - F, 1));
  si.nMax = max + static_cast<int>(si.nPage) - 1;
  si.nPos = scrollY;
  SetScrollInfo(scrollBar, SB_CTL, &si, TRUE);
  MoveWindow(scrollBar, rc.right - scrollBarWidth(), 0, scrollBarWidth(), std::max<int>(rc.bottom - F, 0), TRUE);
  ShowWindow(scrollBar, SW_SHOWNA);
}

void StatusWindow::scrollTo(HWND hwnd, int y) {
  int before = scrollY;
  scrollY = std::max(y, 0);
  updateScroll(hwnd);
  if (scrollY != before) Repaint(hwnd);
}

void StatusWindow::onVScroll(HWND hwnd, int code) {
  RECT rc;
  GetClientRect(hwnd, &rc);
  int page = std::max<int>(rc.bottom - footerHeight() - dpi(40), dpi(20));
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  si.fMask = SIF_TRACKPOS;
  switch (code) {
    case SB_LINEUP: scrollTo(hwnd, scrollY - dpi(20)); break;
    case SB_LINEDOWN: scrollTo(hwnd, scrollY + dpi(20)); break;
    case SB_PAGEUP: scrollTo(hwnd, scrollY - page); break;
    case SB_PAGEDOWN: scrollTo(hwnd, scrollY + page); break;
    case SB_TOP: scrollTo(hwnd, 0); break;
    case SB_BOTTOM: scrollTo(hwnd, 1 << 20); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      if (scrollBar && GetScrollInfo(scrollBar, SB_CTL, &si)) scrollTo(hwnd, si.nTrackPos);
      break;
    default: break;
  }
}

// A notice that has just appeared is brought into view: it is the answer to
// what the user just did.
void StatusWindow::revealNotice(HWND hwnd, const std::vector<ui::statusViewLine>& prev, const std::vector<ui::statusViewLine>& next) {
  auto i = ui::NewNotice(prev, next);
  RECT rc;
  if (!i || !hwnd || !GetClientRect(hwnd, &rc)) return;
  ui::PaintOutput out;
  estimateContentBottom(next, rc.right, out);
  if (*i >= out.spans.size() || out.spans[*i].first < 0) return;
  scrollTo(hwnd, ui::ScrollToShow(scrollY, out.spans[*i].first, out.spans[*i].second, rc.bottom, footerHeight(),
                                  currentDPI));
}

// ----- Footer buttons and the chat input ---------------------------------------

void StatusWindow::layoutButtons(HWND hwnd) {
  RECT rc;
  if (!hwnd || !GetClientRect(hwnd, &rc)) return;
  std::vector<int> ids = buttonOrder;
  if (ids.empty())
    for (int id = ui::kBtnCabinet; id <= ui::kBtnQuit; ++id) ids.push_back(id);
  std::vector<HWND> shown;
  // The button's own shown state: IsWindowVisible is false for every child
  // while the window itself is hidden, which would lay out an empty footer.
  for (int id : ids)
    if (HWND b = Button(id); b && (GetWindowLongW(b, GWL_STYLE) & WS_VISIBLE)) shown.push_back(b);
  int n = static_cast<int>(shown.size());
  footerRows = std::max((n + 2) / 3, 1);
  ui::FooterGrid g = ui::LayoutFooter(n, rc.right, rc.bottom, footerHeight(), currentDPI);
  for (int i = 0; i < n; ++i) {
    const ui::Rect& r = g.buttons[i];
    MoveWindow(shown[i], r.left, r.top, r.Width(), r.Height(), TRUE);
  }
}

void showBtn(HWND b, bool show) {
  if (!b) return;
  ShowWindow(b, show ? SW_SHOW : SW_HIDE);
  if (show) EnableWindow(b, TRUE);
}

void setBtnText(HWND b, const std::string& text) {
  if (b) SetWindowTextW(b, base::Widen(text).c_str());
}

void StatusWindow::updateStatusButtons(bool pairing) {
  HWND hwnd = WindowHandle();
  App* app = statusWindowApp.load();
  installCallToAction = install::CurrentStatus(elevate::IsElevated()).NeedsInstallCTA;
  bool bound = app && app->isDeviceBound();
  bool manage = app ? app->blockExpanded("manage") : true;
  ui::FooterPlan plan = ui::PlanFooter(pairing, bound, installCallToAction, manage);
  for (const auto& [id, label] : plan.labels) setBtnText(Button(id), label);
  buttonOrder = plan.order;
  for (int id = ui::kBtnCabinet; id <= ui::kBtnQuit; ++id) showBtn(Button(id), plan.visible.count(id) > 0);
  footerShown = plan.shown();
  if (hwnd) layoutButtons(hwnd);
}

void StatusWindow::paintOwnerButton(const DRAWITEMSTRUCT* di) {
  if (!di || !di->hDC) return;
  int id = static_cast<int>(di->CtlID);
  bool pressed = di->itemState & ODS_SELECTED, disabled = di->itemState & ODS_DISABLED;
  ui::ButtonLook look = ui::LookFor(id, installCallToAction, pressed, disabled);
  RECT r = di->rcItem;
  HBRUSH bg = CreateSolidBrush(ui::colBg);
  FillRect(di->hDC, &r, bg);
  DeleteObject(bg);
  int p = pressed ? 1 : 0;
  HBRUSH fill = CreateSolidBrush(look.fill);
  HPEN pen = CreatePen(PS_SOLID, 1, look.border);
  HGDIOBJ ob = SelectObject(di->hDC, fill), op = SelectObject(di->hDC, pen);
  RoundRect(di->hDC, r.left + p, r.top + p, r.right, r.bottom, dpi(6), dpi(6));
  SelectObject(di->hDC, ob);
  SelectObject(di->hDC, op);
  DeleteObject(fill);
  DeleteObject(pen);
  std::string text = windowText(di->hwndItem);
  if (text.empty()) return;
  SetBkMode(di->hDC, TRANSPARENT);
  if (bodyFont) SelectObject(di->hDC, bodyFont);
  SetTextColor(di->hDC, look.label);
  std::wstring w = base::Widen(text);
  RECT tr{r.left + p, r.top + p, r.right, r.bottom};
  DrawTextW(di->hDC, w.c_str(), static_cast<int>(w.size()), &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  if (kbFocus == "button:" + std::to_string(id)) {
    RECT fr{r.left + dpi(3), r.top + dpi(3), r.right - dpi(3), r.bottom - dpi(3)};
    DrawFocusRect(di->hDC, &fr);
  }
}

// ----- The keyboard: Tab through every control, Enter or Space presses it -----

// What Tab visits, in the order the eye reads: the painted titles and chips
// top to bottom, the footer's buttons, then the chat box (and «Отправить»).
std::vector<std::string> StatusWindow::focusOrder() {
  std::vector<std::pair<ui::Rect, std::string>> painted;
  for (const auto& h : blockRects) painted.push_back({h.rect, "block:" + h.id});
  for (const auto& h : actionRects)
    if (h.id != "send") painted.push_back({h.rect, "action:" + h.id});
  std::stable_sort(painted.begin(), painted.end(), [](const auto& a, const auto& b) {
    return a.first.top != b.first.top ? a.first.top < b.first.top : a.first.left < b.first.left;
  });
  std::vector<std::string> order;
  for (auto& [r, key] : painted)
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(std::move(key));
  for (int id : buttonOrder)
    if (HWND b = Button(id); b && IsWindowVisible(b) && IsWindowEnabled(b)) order.push_back("button:" + std::to_string(id));
  if (HWND e = editHwnd.load(); e && IsWindowVisible(e)) order.push_back("chat");
  return order;
}

std::optional<RECT> StatusWindow::focusRect(const std::string& key) {
  const bool block = key.starts_with("block:");
  const std::string id = key.substr(key.find(':') + 1);
  for (const auto& h : block ? blockRects : actionRects)
    if (h.id == id) return RECT{h.rect.left, h.rect.top, h.rect.right, h.rect.bottom};
  return std::nullopt;
}

void StatusWindow::moveFocus(HWND hwnd, bool back) {
  const std::vector<std::string> order = focusOrder();
  if (order.empty()) return;
  auto at = std::find(order.begin(), order.end(), kbFocus);
  size_t i = at == order.end() ? (back ? order.size() - 1 : 0)
                               : (static_cast<size_t>(at - order.begin()) + (back ? order.size() - 1 : 1)) % order.size();
  const std::string old = std::exchange(kbFocus, order[i]);
  agentlog::Info("status window: focus on {}", kbFocus);
  if (old.starts_with("button:")) InvalidateRect(Button(std::stoi(old.substr(7))), nullptr, FALSE);
  if (kbFocus == "chat") {
    kbFocus.clear();
    if (HWND e = editHwnd.load()) SetFocus(e);
  } else if (kbFocus.starts_with("button:")) {
    InvalidateRect(Button(std::stoi(kbFocus.substr(7))), nullptr, FALSE);
  }
  Repaint(hwnd);
}

// Enter or Space on the focused control does what a click on it does.
void StatusWindow::pressFocused(HWND hwnd) {
  App* app = statusWindowApp.load();
  if (!app || kbFocus.empty()) return;
  const std::string id = kbFocus.substr(kbFocus.find(':') + 1);
  agentlog::Info("status window: key on {}", kbFocus);
  if (kbFocus.starts_with("button:")) {
    const int b = std::stoi(id);
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(b, BN_CLICKED), reinterpret_cast<LPARAM>(Button(b)));
    return;
  }
  if (kbFocus.starts_with("block:")) app->toggleBlock(id);
  else app->runStatusAction(id);
  refreshStatusModel();
  Repaint(hwnd);
}

void StatusWindow::layoutChatInput(HWND) {
  HWND edit = editHwnd.load();
  if (!edit) return;
  App* app = statusWindowApp.load();
  placedChatRect = chatInputRect;
  chatPlaced = true;
  const std::optional<ui::Rect>& r = chatInputRect;
  if (app && app->blockExpanded("support") && r && r->Width() >= dpi(60) && r->Height() >= dpi(20)) {
    MoveWindow(edit, r->left, r->top, r->Width(), r->Height(), TRUE);
    ShowWindow(edit, SW_SHOW);
    chatInputHasText = !base::TrimSpace(windowText(edit)).empty();
  } else {
    if (GetFocus() == edit) SetFocus(GetParent(edit));
    ShowWindow(edit, SW_HIDE);
  }
}

// On the send's task. The box is emptied on the window thread, of this text
// only: what the user typed meanwhile stays.
void StatusWindow::sendChatMessage(const std::string& text) {
  App* app = statusWindowApp.load();
  if (!app) return;
  if (auto st = app->chatSendMessage(text); !st) {
    app->setUserNotice(std::string(ui::kChatNoticePrefix) + st.error().text());
    uiwin::PostRefresh();
    return;
  }
  auto sent = std::make_unique<std::string>(text);
  if (HWND h = WindowHandle(); h && PostMessageW(h, kMsgSent, 0, reinterpret_cast<LPARAM>(sent.get())))
    (void)sent.release();
  app->chatRefreshAsync();
}

// The box still holds the sent text and nothing else: emptied. Anything
// typed since, even text that starts with the sent words, is the user's next
// message: it stays as typed, and the caret where the user left it.
void StatusWindow::clearSentText(const std::string& sent) {
  HWND edit = editHwnd.load();
  if (!edit) return;
  if (base::TrimSpace(windowText(edit)) == sent) SetWindowTextW(edit, L"");
}

// One send at a time: Enter pressed again, or «Отправить» clicked again,
// while a message is on its way sends it once; what is typed meanwhile stays
// in the box, and the button says «отправляется…».
void StatusWindow::startSend() {
  App* app = statusWindowApp.load();
  HWND edit = editHwnd.load();
  if (!app || !edit) return;
  std::string text(base::TrimSpace(windowText(edit)));
  if (text.empty()) return;
  if (sendInFlight.exchange(true)) {
    agentlog::Info("status window: a message is being sent; this send ignored");
    return;
  }
  // The send lets go when its task does: after the send, or unrun when the
  // task could not start.
  struct Release {
    explicit Release(StatusWindow* w) : w(w) {}
    ~Release() {
      w->sendInFlight = false;
      uiwin::PostRefresh();
    }
    StatusWindow* w;
  };
  if (HWND h = WindowHandle()) Repaint(h);
  app->uiRunBackground("chat-send", [this, text, release = std::make_shared<Release>(this)] { sendChatMessage(text); });
}

// ----- Fitting, geometry, caption ------------------------------------------------

void StatusWindow::fitWindowToContentEx(HWND hwnd, bool snap) {
  if (!hwnd) return;
  std::vector<ui::statusViewLine> lines = CopyLines();
  RECT cr, wr;
  GetClientRect(hwnd, &cr);
  GetWindowRect(hwnd, &wr);
  // The screen the window is on (the nearest one when it is off every screen).
  fittedMonitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  std::optional<ui::Rect> work = MonitorWorkArea(fittedMonitor);
  int frame_w = (wr.right - wr.left) - cr.right, frame_h = (wr.bottom - wr.top) - cr.bottom;
  App* app = statusWindowApp.load();
  int saved_w = app ? savedToPixels(std::get<2>(app->StatusWindowGeom()), currentDPI) : 0;
  int cw = ui::FitContentWidth(lines, snap, saved_w, frame_w, work ? work->Width() : 0, currentDPI);
  layoutButtons(hwnd);
  int needed = estimateContentBottom(lines, cw) + footerHeight() + ui::contentFooterGap(currentDPI);
  ui::FitDecision f = ui::DecideFit(snap, needed, cw, frame_w, frame_h, work ? work->Height() : 0,
                                    wr.right - wr.left, wr.bottom - wr.top, currentDPI);
  if (f.resize) {
    SetWindowPos(hwnd, nullptr, 0, 0, f.width, f.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    layoutButtons(hwnd);
    layoutChatInput(hwnd);
    GetWindowRect(hwnd, &wr);
    fittedSize = SIZE{wr.right - wr.left, wr.bottom - wr.top};
    fittedNeeded = needed;
  } else {
    layoutButtons(hwnd);
  }
  updateScroll(hwnd);
}

// The content changed its height with the same lines (a longer text wraps
// to one more line): a window that still has its fitted size is fitted again.
void StatusWindow::refitToChangedContent(HWND hwnd) {
  RECT cr, wr;
  if (!GetClientRect(hwnd, &cr) || !GetWindowRect(hwnd, &wr)) return;
  if (wr.right - wr.left != fittedSize.cx || wr.bottom - wr.top != fittedSize.cy) return;
  int needed = estimateContentBottom(CopyLines(), cr.right) + footerHeight() + ui::contentFooterGap(currentDPI);
  if (needed != fittedNeeded) fitWindowToContentEx(hwnd, true);
}

void StatusWindow::persistStatusWindowGeom(HWND hwnd) {
  App* app = statusWindowApp.load();
  RECT r;
  if (!hwnd || !app || !GetWindowRect(hwnd, &r)) return;
  int w = r.right - r.left, h = r.bottom - r.top;
  // The size in 96 DPI units: a restart at another scale opens the window as
  // large to the eye. The place stays in screen pixels.
  if (w > 199 && h > 159)
    app->SaveStatusWindowGeom(r.left, r.top, MulDiv(w, ui::baseDPI, currentDPI), MulDiv(h, ui::baseDPI, currentDPI));
}

void applyWindowTitle(HWND hwnd) {
  if (hwnd) SetWindowTextW(hwnd, base::Widen(ui::windowTitleWithVersion(platform::Version())).c_str());
}

void StatusWindow::refreshStatusModel() {
  App* app = statusWindowApp.load();
  if (!app) return;
  bool pairing = app->isPairingActive();
  std::vector<ui::statusViewLine> lines = app->statusWindowModel();
  bool same;
  size_t old_count, new_count = lines.size();
  HWND hwnd;
  std::vector<ui::statusViewLine> prev;
  {
    std::lock_guard lk(statusWindowMu);
    same = ui::statusLinesEqual(statusLines, lines);
    old_count = statusLines.size();
    prev = std::exchange(statusLines, lines);
    hwnd = statusWindowHandle;
  }
  // What the readiness checklist shows, when it changes: a look at the window
  // can tell from the log whether its checklist has settled.
  if (std::string c = ui::ChecklistState(lines); c != shownChecklist) {
    shownChecklist = c;
    if (!c.empty()) agentlog::Info("status window: checklist {}", c);
  }
  std::string notice;
  for (const auto& l : lines)
    if (l.Kind == "notice") notice = l.Text;
  if (notice != shownNotice) {
    shownNotice = notice;
    if (notice.empty()) agentlog::Info("status window: notice gone");
    else agentlog::Info("status window: notice shown: {}", notice);
  }
  updateStatusButtons(pairing);
  if (!hwnd) return;
  applyWindowTitle(hwnd);
  if (old_count != new_count) fitWindowToContentEx(hwnd, true);
  else if (!same) refitToChangedContent(hwnd);
  updateScroll(hwnd);
  revealNotice(hwnd, prev, lines);
  if (!same) Repaint(hwnd);
}

// ----- Painting ----------------------------------------------------------------

// One tool per cut text of the last paint, showing the whole text.
void StatusWindow::updateTooltips(HWND hwnd) {
  if (!tooltip) return;
  const UINT size = uiToolInfoSize();
  for (int n = static_cast<int>(SendMessageW(tooltip, TTM_GETTOOLCOUNT, 0, 0)); n > 0; --n) {
    TTTOOLINFOW ti{};
    ti.cbSize = size;
    if (!SendMessageW(tooltip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&ti))) break;
    SendMessageW(tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  UINT_PTR id = 1;
  for (const auto& t : tipRects) {
    std::wstring text = base::Widen(t.id);
    TTTOOLINFOW ti{};
    ti.cbSize = size;
    ti.uFlags = TTF_SUBCLASS;
    ti.hwnd = hwnd;
    ti.uId = id++;
    ti.rect = RECT{t.rect.left, t.rect.top, t.rect.right, t.rect.bottom};
    ti.lpszText = text.data();
    if (!SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti))) {
      if (!std::exchange(toldTooltipRefused, true)) agentlog::Warn("status window: the tooltip of a cut text not added");
    }
  }
}

void StatusWindow::paintStatus(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) {
    EndPaint(hwnd, &ps);
    return;
  }
  RECT rc;
  GetClientRect(hwnd, &rc);
  int C = rc.right, D = rc.bottom, F = footerHeight();
  std::vector<ui::statusViewLine> lines = CopyLines();
  blockRects.clear();
  actionRects.clear();
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, C, D);
  HGDIOBJ old = SelectObject(mem, bmp);
  SetBkMode(mem, TRANSPARENT);
  GdiCanvas canvas(mem, bodyFont, smallFont);
  ui::PaintOutput out;
  ui::PaintClient(canvas, lines, C, D, F, MakePaintInput(scrollY), out);
  blockRects = std::move(out.blockRects);
  actionRects = std::move(out.actionRects);
  seenLayout.Painted(blockRects, actionRects, base::MonoTime{std::chrono::milliseconds(GetTickCount())}, settleTime());
  chatInputRect = out.chatInputRect;
  bool tips_changed = out.tipRects != tipRects;
  tipRects = std::move(out.tipRects);
  if (kbFocus.starts_with("block:") || kbFocus.starts_with("action:")) {
    if (auto r = focusRect(kbFocus)) {
      SetTextColor(mem, RGB(0, 0, 0));
      SetBkColor(mem, RGB(255, 255, 255));
      DrawFocusRect(mem, &*r);
    }
  }
  BitBlt(dc, 0, 0, C, D, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
  // The edit control and the tooltips follow what was just painted.
  if (!chatPlaced || chatInputRect != placedChatRect) layoutChatInput(hwnd);
  if (tips_changed) updateTooltips(hwnd);
  // The copy above covers the scroll bar (a child): it draws itself again.
  if (scrollBar && IsWindowVisible(scrollBar)) InvalidateRect(scrollBar, nullptr, TRUE);
}

// ----- Window procedure ----------------------------------------------------------

void StatusWindow::onCommand(HWND hwnd, int id, int code) {
  if (id == ui::kChatEdit) {
    if (code != EN_CHANGE) return;
    bool has = !base::TrimSpace(windowText(editHwnd.load())).empty();
    if (has != chatInputHasText) {
      chatInputHasText = has;
      Repaint(hwnd);
    }
    return;
  }
  if (id < ui::kBtnCabinet || id > ui::kBtnQuit) return;
  // An owner-drawn button also reports the second click of a double click
  // (BN_DOUBLECLICKED): one press is one command.
  if (code != BN_CLICKED) return;
  App* app = statusWindowApp.load();
  if (!app) {
    if (id == ui::kBtnLog) openAgentLogInExplorer();
    if (id == ui::kBtnStatus) {
      refreshStatusModel();
      Repaint(hwnd);
    }
    return;
  }
  app->runStatusCommand(id);
  if (id == ui::kBtnStatus) {
    refreshStatusModel();
    Repaint(hwnd);
  }
}

void StatusWindow::onClick(HWND hwnd, LPARAM lp) {
  int x = static_cast<int>(static_cast<unsigned>(lp) & 0xFFFF);
  int y = static_cast<int>((static_cast<unsigned>(lp) >> 16) & 0xFFFF);
  // Timed by when the click was made, not by when it is handled: a slow
  // handling of the first click must not turn the second into a new press.
  base::MonoTime at{std::chrono::milliseconds(static_cast<DWORD>(GetMessageTime()))};
  // Taken against the layout the user saw: one that the previous click (or a
  // refresh) has just moved is not what this click aimed at.
  auto hit = seenLayout.HitAt(x, y, at, settleTime());
  if (!hit) return;
  // The window class takes no double clicks, so a double click arrives as
  // two clicks: the second one on the same target is not a new press.
  if (!clickGate.Accept((hit->block ? "block:" : "action:") + hit->id, at,
                        std::chrono::milliseconds(GetDoubleClickTime()))) {
    agentlog::Info("status window: second click of a double click on {} ignored", hit->id);
    return;
  }
  agentlog::Info("status window: click {},{} on {} {}", x, y, hit->block ? "block" : "action", hit->id);
  if (App* app = statusWindowApp.load()) {
    if (hit->block) app->toggleBlock(hit->id);
    else if (hit->id == "send") startSend();
    else app->runStatusAction(hit->id);
  }
  refreshStatusModel();
  Repaint(hwnd);
}

// The instance comes with the window's creation and stays in its user data.
LRESULT CALLBACK StatusWindow::statusWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<StatusWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->handleMessage(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

// ----- The window's messages: one small handler each -------------------------

LRESULT StatusWindow::msgDestroy(HWND, WPARAM, LPARAM) {
  {
    std::lock_guard lk(statusWindowMu);
    statusWindowHandle = nullptr;
  }
  PostQuitMessage(0);
  return 0;
}

LRESULT StatusWindow::msgSize(HWND hwnd, WPARAM, LPARAM) {
  layoutButtons(hwnd);
  updateScroll(hwnd);
  Repaint(hwnd);
  return 0;
}

LRESULT StatusWindow::msgMouseWheel(HWND hwnd, WPARAM wp, LPARAM) {
  scrollTo(hwnd, scrollY - GET_WHEEL_DELTA_WPARAM(wp) * dpi(48) / WHEEL_DELTA);
  return 0;
}

LRESULT StatusWindow::msgVScroll(HWND hwnd, WPARAM wp, LPARAM) {
  onVScroll(hwnd, LOWORD(wp));
  return 0;
}

LRESULT StatusWindow::msgPaint(HWND hwnd, WPARAM, LPARAM) {
  paintStatus(hwnd);
  return 0;
}

LRESULT StatusWindow::msgClose(HWND hwnd, WPARAM, LPARAM) {
  persistStatusWindowGeom(hwnd);
  ShowWindow(hwnd, SW_HIDE);
  return 0;
}

LRESULT StatusWindow::msgEraseBackground(HWND, WPARAM, LPARAM) { return 1; }

LRESULT StatusWindow::msgDrawItem(HWND, WPARAM, LPARAM lp) {
  if (lp) paintOwnerButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
  return 1;
}

LRESULT StatusWindow::msgCommand(HWND hwnd, WPARAM wp, LPARAM) {
  onCommand(hwnd, LOWORD(wp), HIWORD(wp));
  return 0;
}

LRESULT StatusWindow::msgColorEdit(HWND, WPARAM wp, LPARAM) {
  HDC dc = reinterpret_cast<HDC>(wp);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ui::colText);
  SetBkColor(dc, ui::colEditBg);
  return reinterpret_cast<LRESULT>(editBrush ? editBrush : panelBrush);
}

LRESULT StatusWindow::msgColorButton(HWND, WPARAM wp, LPARAM lp) {
  HDC dc = reinterpret_cast<HDC>(wp);
  int id = GetDlgCtrlID(reinterpret_cast<HWND>(lp));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, id == ui::kBtnUninstall ? ui::colDangerText : ui::colBtnText);
  return reinterpret_cast<LRESULT>(id == ui::kBtnCabinet    ? primaryBrush
                                   : id == ui::kBtnUninstall ? dangerBrush
                                                             : panelBrush);
}

LRESULT StatusWindow::msgLButtonUp(HWND hwnd, WPARAM, LPARAM lp) {
  onClick(hwnd, lp);
  return 0;
}

LRESULT StatusWindow::msgExitSizeMove(HWND hwnd, WPARAM, LPARAM) {
  persistStatusWindowGeom(hwnd);
  // Moved to another screen of the same scale (no WM_DPICHANGED): fitted
  // to that screen's work area.
  if (MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST) != fittedMonitor) fitWindowToContentEx(hwnd, false);
  return 0;
}

LRESULT StatusWindow::msgDisplayChange(HWND hwnd, WPARAM, LPARAM) {
  fitWindowToContentEx(hwnd, false);
  return 0;
}

LRESULT StatusWindow::msgDpiChanged(HWND hwnd, WPARAM wp, LPARAM lp) {
  int d = HIWORD(wp);
  if (d >= 96 && d <= 480) {
    currentDPI = d;
    recreateScaledFonts();
    applyScaledLook(hwnd);
  }
  if (lp) {
    const RECT* r = reinterpret_cast<const RECT*>(lp);
    SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  layoutButtons(hwnd);
  fitWindowToContentEx(hwnd, false);
  updateScroll(hwnd);
  Repaint(hwnd);
  return 0;
}

LRESULT StatusWindow::msgKillFocus(HWND hwnd, WPARAM, LPARAM) {
  if (sendFocused || !kbFocus.empty()) {
    sendFocused = false;
    if (kbFocus.starts_with("button:")) InvalidateRect(Button(std::stoi(kbFocus.substr(7))), nullptr, FALSE);
    kbFocus.clear();
    Repaint(hwnd);
  }
  return 0;
}

// Tab from the chat box lands on the painted «Отправить»: Enter or Space
// there sends, Tab goes back to the box.
LRESULT StatusWindow::msgKeyDown(HWND hwnd, WPARAM wp, LPARAM) {
  if (wp == VK_TAB) {
    if (sendFocused) {
      sendFocused = false;
      kbFocus.clear();  // on to the first control
    }
    moveFocus(hwnd, GetKeyState(VK_SHIFT) < 0);
    return 0;
  }
  if (wp != VK_RETURN && wp != VK_SPACE) return 0;
  if (sendFocused) {
    if (chatInputHasText) startSend();
  } else {
    pressFocused(hwnd);
  }
  return 0;
}

LRESULT StatusWindow::msgRefresh(HWND hwnd, WPARAM, LPARAM) {
  dataRefreshPosted = false;
  refreshStatusModel();
  Repaint(hwnd);
  return 0;
}

LRESULT StatusWindow::msgShow(HWND hwnd, WPARAM, LPARAM) {
  if (App* app = statusWindowApp.load()) {
    refreshStatusModel();
    // The chat's poll ended while the window was hidden: one look now, and
    // the poll again while it is shown.
    if (!IsWindowVisible(hwnd) && app->blockExpanded("support")) {
      app->ensureChatPoll();
      app->chatRefreshAsync();
    }
  }
  // A minimised window is restored; SW_SHOW alone leaves it an icon.
  ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd);
  BringWindowToTop(hwnd);
  Repaint(hwnd);
  return 0;
}

LRESULT StatusWindow::msgFit(HWND hwnd, WPARAM, LPARAM) {
  fitWindowToContentEx(hwnd, true);
  return 0;
}

LRESULT StatusWindow::msgSent(HWND hwnd, WPARAM, LPARAM lp) {
  if (lp) {
    std::unique_ptr<std::string> sent(reinterpret_cast<std::string*>(lp));
    clearSentText(*sent);
  }
  Repaint(hwnd);
  return 0;
}

LRESULT StatusWindow::handleMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  using Handler = LRESULT (StatusWindow::*)(HWND, WPARAM, LPARAM);
  static constexpr std::pair<UINT, Handler> kHandlers[] = {
      {WM_DESTROY, &StatusWindow::msgDestroy},
      {WM_SIZE, &StatusWindow::msgSize},
      {WM_MOUSEWHEEL, &StatusWindow::msgMouseWheel},
      {WM_VSCROLL, &StatusWindow::msgVScroll},
      {WM_PAINT, &StatusWindow::msgPaint},
      {WM_CLOSE, &StatusWindow::msgClose},
      {WM_ERASEBKGND, &StatusWindow::msgEraseBackground},
      {WM_DRAWITEM, &StatusWindow::msgDrawItem},
      {WM_COMMAND, &StatusWindow::msgCommand},
      {WM_CTLCOLOREDIT, &StatusWindow::msgColorEdit},
      {WM_CTLCOLORBTN, &StatusWindow::msgColorButton},
      {WM_LBUTTONUP, &StatusWindow::msgLButtonUp},
      {WM_EXITSIZEMOVE, &StatusWindow::msgExitSizeMove},
      {WM_DISPLAYCHANGE, &StatusWindow::msgDisplayChange},
      {WM_DPICHANGED, &StatusWindow::msgDpiChanged},
      {WM_KILLFOCUS, &StatusWindow::msgKillFocus},
      {WM_KEYDOWN, &StatusWindow::msgKeyDown},
      {kMsgRefresh, &StatusWindow::msgRefresh},
      {kMsgShow, &StatusWindow::msgShow},
      {kMsgFit, &StatusWindow::msgFit},
      {kMsgSent, &StatusWindow::msgSent},
  };
  for (const auto& [m, fn] : kHandlers)
    if (m == msg) return (this->*fn)(hwnd, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The chat box: Enter sends (a one-line edit would only beep), Tab moves to
// «Отправить».
LRESULT CALLBACK StatusWindow::chatEditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<StatusWindow*>(GetWindowLongPtrW(GetParent(h), GWLP_USERDATA));
  if (!self) return DefWindowProcW(h, msg, wp, lp);
  return self->editMessage(h, msg, wp, lp);
}

LRESULT StatusWindow::editMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_GETDLGCODE) return CallWindowProcW(editProc, h, msg, wp, lp) | DLGC_WANTALLKEYS;
  if (msg == WM_CHAR && (wp == '\r' || wp == '\t')) return 0;
  if (msg == WM_KEYDOWN && wp == VK_RETURN) {
    if (chatInputHasText) startSend();
    return 0;
  }
  if (msg == WM_KEYDOWN && wp == VK_TAB) {
    sendFocused = true;
    kbFocus.clear();
    SetFocus(GetParent(h));
    Repaint(GetParent(h));
    return 0;
  }
  if (msg == WM_SETFOCUS && sendFocused) {
    sendFocused = false;
    Repaint(GetParent(h));
  }
  return CallWindowProcW(editProc, h, msg, wp, lp);
}

HWND createChild(HWND parent, const wchar_t* cls, const std::string& text, int id, int x, int y, int w, int h,
                 DWORD style) {
  return CreateWindowExW(0, cls, base::Widen(text).c_str(), style, x, y, w, h, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

void StatusWindow::runStatusWindowThread() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  std::wstring caption = base::Widen(ui::windowTitleWithVersion(platform::Version()));
  HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
  HICON big = nullptr, small = nullptr;
  uiLoadAppIcons(queryDPI(nullptr), &big, &small);
  bgBrush = CreateSolidBrush(ui::colBg);
  panelBrush = CreateSolidBrush(ui::colPanel);
  primaryBrush = CreateSolidBrush(ui::colPrimary);
  dangerBrush = CreateSolidBrush(ui::colDanger);
  warnBrush = CreateSolidBrush(ui::colWarn);
  editBrush = CreateSolidBrush(ui::colEditBg);
  currentDPI = queryDPI(nullptr);
  recreateScaledFonts();

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = statusWndProc;
  wc.hInstance = inst;
  wc.hIcon = big;
  wc.hIconSm = small;
  wc.hCursor = cursor;
  wc.hbrBackground = bgBrush;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) {
    agentlog::Warn("status window: class registration failed ({})", GetLastError());
    return;
  }
  App* app = statusWindowApp.load();
  auto [sx, sy, sw, sh] = app ? app->StatusWindowGeom() : std::tuple<int, int, int, int>{0, 0, 0, 0};
  sw = savedToPixels(sw, currentDPI);
  sh = savedToPixels(sh, currentDPI);
  // The first size and place on the monitor the saved place lies on, or the
  // nearest one when that screen is gone.
  RECT aim{sx, sy, sx + std::max(sw, 1), sy + std::max(sh, 1)};
  if (sx == 0 && sy == 0) aim = RECT{dpi(80), dpi(60), dpi(80) + dpi(440), dpi(60) + dpi(560)};
  std::optional<ui::Rect> work = MonitorWorkArea(MonitorFromRect(&aim, MONITOR_DEFAULTTONEAREST));
  auto [w, h] = ui::defaultWindowSize(currentDPI, sw, sh, work);
  auto [x, y] = ui::defaultWindowPos(currentDPI, w, h, sx, sy, work);
  HWND hwnd = CreateWindowExW(0, kClassName, caption.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                              x, y, w, h, nullptr, nullptr, inst, this);
  if (!hwnd) {
    agentlog::Warn("status window: creation failed ({})", GetLastError());
    return;
  }
  if (int d = queryDPI(hwnd); d != currentDPI && sw > 0 && sh > 0) {
    // Opened on a screen of another scale than the system's: the saved size at its scale.
    SetWindowPos(hwnd, nullptr, 0, 0, MulDiv(w, d, currentDPI), MulDiv(h, d, currentDPI),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  currentDPI = queryDPI(hwnd);
  recreateScaledFonts();

  for (int i = 0; i < 9; ++i) {
    std::string label = i == 6 ? std::string(build::kPublicHost) : ui::ButtonLabel(ui::kBtnCabinet + i);
    buttons[i] = createChild(hwnd, L"BUTTON", label, ui::kBtnCabinet + i, 0, 0, dpi(100), dpi(36),
                             WS_CHILD | WS_VISIBLE | BS_OWNERDRAW);
  }
  HWND edit = createChild(hwnd, L"EDIT", "", ui::kChatEdit, 0, 0, dpi(200), dpi(30),
                          WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL);
  if (edit) {
    ShowWindow(edit, SW_HIDE);
    editProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&chatEditProc)));
  }
  editHwnd = edit;
  scrollBar = createChild(hwnd, L"SCROLLBAR", "", kScrollBarID, 0, 0, scrollBarWidth(), dpi(100), WS_CHILD | SBS_VERT);
  // The tooltip class comes with the common controls.
  if (uiInitCommonControls())
    tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, inst, nullptr);
  applyScaledLook(hwnd);

  bool show_now;
  {
    std::lock_guard lk(statusWindowMu);
    statusWindowHandle = hwnd;
    show_now = showRequested;
    showRequested = false;
  }
  refreshStatusModel();
  layoutButtons(hwnd);
  fitWindowToContentEx(hwnd, true);
  ShowWindow(hwnd, SW_HIDE);
  UpdateWindow(hwnd);
  agentlog::Info("status window created ({}x{} at {},{}; {} dpi)", w, h, x, y, currentDPI);
  if (show_now) PostMessageW(hwnd, kMsgShow, 0, 0);

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace

// ----- Common controls ---------------------------------------------------------------

namespace {
std::atomic<DWORD> comctlMajor{0};  // of the comctl32 loaded; 0 until then
}

// The common controls the manifest asks for (version 6), their classes
// registered; false when they cannot be had.
bool uiInitCommonControls() {
  static const bool ok = [] {
    // Found through the manifest's dependency (the system's side-by-side
    // copy), else in the system folder; never beside the exe, whatever
    // search order the process was left with.
    HMODULE m = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      agentlog::Warn("common controls not loaded ({})", GetLastError());
      return false;
    }
    using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    if (auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(m, "InitCommonControlsEx")))) {
      INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
      if (!init(&icc)) agentlog::Warn("common controls: classes not registered");
    }
    using VerFn = HRESULT(CALLBACK*)(DLLVERSIONINFO*);
    DLLVERSIONINFO vi{};
    vi.cbSize = sizeof(vi);
    if (auto ver = reinterpret_cast<VerFn>(reinterpret_cast<void*>(GetProcAddress(m, "DllGetVersion")));
        ver && SUCCEEDED(ver(&vi)))
      comctlMajor = vi.dwMajorVersion;
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(m, path, MAX_PATH);
    agentlog::Info("common controls {}.{} from {}", vi.dwMajorVersion, vi.dwMinorVersion, base::Narrow(path));
    return true;
  }();
  return ok;
}

// The tool record's size that the loaded common controls take: version 5
// (loaded where the manifest is not in force) refuses the newest one.
unsigned uiToolInfoSize() {
  const int forced = TheStatusWindow().comctlMajorForTest.load();
  DWORD major = forced > 0 ? static_cast<DWORD>(forced) : comctlMajor.load();
  return major >= 6 ? sizeof(TTTOOLINFOW) : TTTOOLINFOW_V2_SIZE;
}

// ----- What the rest of the agent calls ----------------------------------------------

namespace uiwin {

bool Visible() {
  HWND h = TheStatusWindow().WindowHandle();
  return h && IsWindowVisible(h);
}

void PostRefresh() {
  if (HWND h = TheStatusWindow().WindowHandle()) PostMessageW(h, kMsgRefresh, 0, 0);
}

void PostShownDataRefreshed() {
  StatusWindow& w = TheStatusWindow();
  HWND h = w.WindowHandle();
  if (!h || w.dataRefreshPosted.exchange(true)) return;
  if (!PostMessageW(h, kMsgRefresh, 0, 0)) w.dataRefreshPosted = false;
}

void PostFit() {
  if (HWND h = TheStatusWindow().WindowHandle()) PostMessageW(h, kMsgFit, 0, 0);
}

bool Flash() {
  HWND h = TheStatusWindow().WindowHandle();
  if (!h) return false;
  FLASHWINFO fi{};
  fi.cbSize = sizeof(fi);
  fi.hwnd = h;
  fi.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  fi.uCount = 5;
  FlashWindowEx(&fi);
  return true;
}

void Hide() {
  if (HWND h = TheStatusWindow().WindowHandle()) ShowWindow(h, SW_HIDE);
}

void EnableInteractive() { TheStatusWindow().interactive = true; }

bool Show(App* app) {
  StatusWindow& w = TheStatusWindow();
  if (!w.interactive) return false;
  w.statusWindowApp = app;
  std::call_once(w.threadOnce, [&w] {
    std::string why;
    if (!base::StartDetachedThread(
            [&w] {
              EnableProcessDPI();
              w.runStatusWindowThread();
            },
            &why))
      agentlog::Warn("status window: no thread: {}", why);
  });
  std::lock_guard lk(w.statusWindowMu);
  if (w.statusWindowHandle) {
    PostMessageW(w.statusWindowHandle, kMsgShow, 0, 0);
    return true;
  }
  // Creating the window takes longer than a caller should wait: the window
  // thread shows it as soon as it exists.
  w.showRequested = true;
  return false;
}

namespace testing {
void* WindowForTest() {
  for (int i = 0; i < 500; ++i) {
    if (HWND h = TheStatusWindow().WindowHandle()) return h;
    Sleep(10);
  }
  return nullptr;
}
void DetachForTest() {
  StatusWindow& w = TheStatusWindow();
  w.statusWindowApp = nullptr;
  // The window thread may be inside a handler that took the App before (a
  // refresh a background task posted): a message sent to the window returns
  // once that handler has ended, and the App may go.
  if (HWND h = w.WindowHandle()) SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_NORMAL, 5000, nullptr);
  w.interactive = false;
  w.sendInFlight = false;
  w.comctlMajorForTest = 0;
  w.workAreaForTest = nullptr;
}
void* TooltipForTest() { return TheStatusWindow().tooltip; }
void SetCommonControlsVersionForTest(int major) { TheStatusWindow().comctlMajorForTest = major; }
void SetWorkAreaForTest(std::function<std::optional<ui::Rect>(void* monitor)> fn) {
  // Read on the window thread: set it while the window waits (tests post
  // their requests after it).
  if (fn) TheStatusWindow().workAreaForTest = [fn](HMONITOR m) { return fn(m); };
  else TheStatusWindow().workAreaForTest = nullptr;
}
std::string HitAtForTest(int x, int y) {
  auto h = ui::HitTest(TheStatusWindow().blockRects, TheStatusWindow().actionRects, x, y);
  return h ? (h->block ? "block:" : "action:") + h->id : std::string();
}
std::optional<ui::Rect> RectForTest(const std::string& id) {
  for (const auto* list : {&TheStatusWindow().blockRects, &TheStatusWindow().actionRects})
    for (const auto& r : *list)
      if (r.id == id) return r.rect;
  return std::nullopt;
}
std::string KeyboardFocusForTest() { return TheStatusWindow().kbFocusForTest(); }
std::pair<int, int> IconSizesForTest(int dpi) { return uiIconSizes(dpi); }
}  // namespace testing

}  // namespace uiwin

void App::showStatusWindow() {
  (void)uiwin::Show(this);
  uiRunBackground("sos-check", [this] { SOSCheckMaybe(); });
}

void EnableProcessDPI() {
  using SetCtxFn = BOOL(WINAPI*)(HANDLE);
  auto fn = reinterpret_cast<SetCtxFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (fn && fn(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  SetProcessDPIAware();
}

bool pingRunningStatusWindow() {
  HWND h = FindWindowW(kClassName, nullptr);
  if (!h) return false;
  AllowSetForegroundWindow(ASFW_ANY);
  PostMessageW(h, kMsgShow, 0, 0);
  return true;
}

bool trayConfirmFullUninstall() {
  std::wstring text = base::Widen(ui::kUninstallQuestion);
  return MessageBoxW(nullptr, text.c_str(), L"Orvid Agent", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace orvid::agent
