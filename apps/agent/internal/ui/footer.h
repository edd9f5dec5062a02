// The footer band: which buttons exist in which state, their grid and looks.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/ui/canvas.h"

namespace orvid::ui {

inline constexpr int kBtnCabinet = 1001, kBtnRD = 1002, kBtnStatus = 1003, kBtnInstall = 1004, kBtnUpdate = 1005,
                     kBtnLog = 1006, kBtnSite = 1007, kBtnUninstall = 1008, kBtnQuit = 1009, kChatEdit = 1010;

struct FooterPlan {
  std::map<int, std::string> labels;  // the labels that change with the state (1001 to 1004)
  std::vector<int> order;
  std::set<int> visible;
  bool shown() const { return !visible.empty(); }
};

// A button's label as created; the plan's labels replace 1001 to 1004 by state.
// 1007 is the site's domain, set by the window.
std::string ButtonLabel(int id);

// The footer belongs to the management block, so a collapsed block hides it;
// without a binding there is no such block to open again, so the footer stays.
FooterPlan PlanFooter(bool pairing, bool bound, bool install_cta, bool manage_expanded);

// 0 when the footer is hidden; rows clamped to 1..4.
int footerHeight(int rows, bool shown, int dpi);

struct FooterGrid {
  int rows = 1;
  std::vector<Rect> buttons;  // in display order
};
FooterGrid LayoutFooter(int n, int client_width, int client_height, int footer_height, int dpi);

struct ButtonLook {
  Color fill, border, label;
};
// pressed: ODS_SELECTED; disabled: ODS_DISABLED overrides the look.
ButtonLook LookFor(int id, bool install_cta, bool pressed, bool disabled);

}  // namespace orvid::ui
