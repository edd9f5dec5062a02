/*
 * Decides what the footer shows and where. PlanFooter picks labels, order and visible buttons from
 * the pairing and binding state; footerHeight and LayoutFooter then turn the button count into a
 * band at the bottom of the client area, and LookFor colours a button. The height's rows and the
 * grid's rows must agree, because LayoutFooter starts from the height it is given.
 */
#include "internal/ui/footer.h"

#include <algorithm>

namespace orvid::ui {

std::string ButtonLabel(int id) {
  // Indexed by id - 1001, so the entries must keep the order of the ids, the empty one for 1007
  // included.
  static const char* const labels[9] = {"Кабинет", "Открыть RD", "Статус", "Установить на ПК", "Обновить агент",
                                        "Лог",     "",           "Полное удаление", "Выход"};
  if (id < kBtnCabinet || id > kBtnQuit) return "";
  return labels[id - kBtnCabinet];
}

FooterPlan PlanFooter(bool pairing, bool bound, bool cta, bool manage_expanded) {
  FooterPlan p;
  if (pairing) {
    p.labels = {{kBtnCabinet, "Привязать ПК"}, {kBtnStatus, "Новый код"}};
    p.order = {kBtnCabinet, kBtnStatus, kBtnUpdate, kBtnInstall, kBtnLog, kBtnSite, kBtnUninstall, kBtnQuit};
    p.visible = {kBtnCabinet, kBtnStatus, kBtnUpdate, kBtnLog, kBtnSite, kBtnUninstall, kBtnQuit};
  } else {
    p.labels = {{kBtnCabinet, bound ? "Кабинет" : "Привязать ПК"},
                {kBtnRD, "Открыть RD"},
                {kBtnStatus, "Статус"},
                {kBtnInstall, "Установить на ПК"}};
    if (cta)
      p.order = {kBtnInstall, kBtnCabinet, kBtnRD, kBtnStatus, kBtnUpdate, kBtnLog, kBtnSite, kBtnUninstall, kBtnQuit};
    else
      p.order = {kBtnCabinet, kBtnRD, kBtnStatus, kBtnUpdate, kBtnLog, kBtnSite, kBtnUninstall, kBtnQuit};
    p.visible = {kBtnCabinet, kBtnStatus, kBtnUpdate, kBtnLog, kBtnSite, kBtnUninstall, kBtnQuit};
    if (bound) p.visible.insert(kBtnRD);
  }
  if (cta) p.visible.insert(kBtnInstall);
  // Clearing visible makes shown() false, while labels and order stay filled in.
  if (!pairing && bound && !manage_expanded) p.visible.clear();
  return p;
}

int footerHeight(int rows, bool shown, int dpi) {
  if (!shown) return 0;
  int r = std::clamp(rows, 1, 4);
  // Three rows, unscaled: 3 × 34 + 2 × 8 + 18 + 12 = 148, with 18 above the buttons and 12 below.
  return r * dpiScale(34, dpi) + (r - 1) * dpiScale(8, dpi) + dpiScale(18, dpi) + dpiScale(12, dpi);
}

FooterGrid LayoutFooter(int n, int cw, int ch, int fh, int dpi) {
  FooterGrid g;
  // Rounded up: 7 buttons take 3 rows.
  g.rows = std::max((n + 2) / 3, 1);
  if (n <= 0) return g;
  int cols = n <= 2 ? n : 3;
  int margin = dpiScale(12, dpi), gap = dpiScale(8, dpi), rowh = dpiScale(34, dpi);
  // A client area 424 wide gives (424 - 24 - 16) / 3 = 128 per button, unscaled; in a narrow
  // window the minimum of 90 takes over.
  int w = std::max((cw - 2 * margin - (cols - 1) * gap) / cols, dpiScale(90, dpi));
  int top = ch - fh;
  for (int i = 0; i < n; ++i) {
    int col = i % cols, row = i / cols;
    int x = margin + col * (w + gap);
    int y = top + dpiScale(18, dpi) + row * (rowh + gap);
    g.buttons.push_back(XYWH(x, y, w, rowh));
  }
  return g;
}

ButtonLook LookFor(int id, bool cta, bool pressed, bool disabled) {
  if (disabled) return {colDisabledBtn, colLine, colMuted};
  if (id == kBtnCabinet || (id == kBtnInstall && cta))
    return {pressed ? colPrimaryPressed : colPrimary, colAccent, colWhite};
  if (id == kBtnUninstall) return {colDanger, colDangerBorder, colDangerText};
  return {pressed ? colBtnPressed : colPanel, colLine, colBtnText};
}

}  // namespace orvid::ui
