// The status window's view model, fed from the App and the subsystems it
// shows. Each subsystem is read through one narrow function here, so a
// subsystem's own reader replaces only that function.
#include "app.h"
#include "app_ui_window.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"
#include "internal/prep/prep.h"
#include "internal/resources/resources.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/ui/paint.h"
#include "orvid_build_config.h"

namespace orvid::agent {
namespace {

// The remote-support checklist as the window lists it.
std::vector<ui::CheckStep> uiChecklist(App& app) {
  std::vector<ui::CheckStep> out;
  for (const auto& s : app.rdChecklist().Steps) out.push_back({s.Label, s.Status, s.Error});
  return out;
}

ui::InstallView uiInstallStatus(bool elevated) {
  install::Status s = install::CurrentStatus(elevated);
  return {s.Portable, s.ServiceOK, s.ServiceRunning, s.FromProgramFiles, s.NeedsInstallCTA,
          s.ModeTitle, s.ModeDetail, s.ModeLevel};
}

}  // namespace

ui::ModelSource App::statusModelSource() {
  ui::ModelSource s;
  {
    std::lock_guard lk(mu);
    s.host = host;
    s.online = online;
    s.notice = userNotice;
    s.bound = bindingLocked().HasCredential();
    s.displayName = user.DisplayName;
    s.userType = user.UserType;
    s.orgName = orgName;
    s.pairing = pairingActive;
  }
  s.siteDomain = build::kPublicHost;
  s.blockExpanded = [this](const std::string& id) { return blockExpanded(id); };
  s.resourceExpanded = [this](const std::string& id) { return resourceExpanded(id); };
  s.checklist = [this] { return uiChecklist(*this); };
  s.elevated = [] { return elevate::IsElevated(); };
  s.installStatus = uiInstallStatus;
  s.autoUpdateCRL = [this] {
    std::lock_guard lk(mu);
    return cfg.AutoUpdateCRL;
  };
  s.catalog = [] {
    std::vector<ui::ResourceSpec> out;
    for (const auto& c : resources::Catalog()) out.push_back({c.ID, c.Title, c.Stub});
    return out;
  };
  s.needsReboot = [] { return resources::NeedsRebootPrompt(); };
  s.rebootText = [] { return resources::RebootPromptText(); };
  s.readiness = [](const std::string& id, bool fresh) {
    // The window shows the report it has now and is asked to look again
    // when a refresh this started (or found running) ends.
    const resources::PrepReport rep =
        resources::CheckReadinessForView(id, fresh, [] { uiwin::PostShownDataRefreshed(); });
    ui::ResourceReport r{rep.ID, rep.Title, rep.Ready, rep.Status, {}};
    // The window has room for the whole reason a portal is not ready: the
    // issue's detail is cut for the platform's summary, not for the user.
    for (const auto& is : resources::CompactStatus(rep)) {
      std::string detail = is.Detail;
      for (const auto& st : rep.Steps)
        if (st.ID == is.ID && !is.Detail.empty()) detail = std::string(base::TrimSpace(st.Detail));
      r.Issues.push_back({is.ID, is.OK, is.Label, detail});
    }
    return r;
  };
  s.progress = [] {
    const resources::InstallProgress p = resources::WorkplaceProgressSnapshot();
    return ui::WorkplaceProgress{p.Busy, p.Kit, p.Action, p.Percent, p.Stage, p.Message};
  };
  s.kitLabel = [](const std::string& kit) { return resources::KitLabel(kit); };
  s.chat = [this] {
    std::vector<ui::ChatLine> out;
    for (const auto& m : chatCached()) out.push_back({m.Body, m.Mine});
    return out;
  };
  s.wallet = [this] {
    std::lock_guard lk(mu);
    return ui::WalletView{walletBalance, walletRate, walletDisplay.empty() ? "bun" : walletDisplay,
                          walletSource, walletMinutes, walletBilling, walletLimitHit, walletTariffOK};
  };
  return s;
}

std::vector<ui::statusViewLine> App::statusWindowModel() { return ui::BuildStatusModel(statusModelSource()); }

// What the painter reads besides the lines: the running operation (its chips
// are not offered meanwhile), the unread chat, the catalogue's icons.
ui::PaintInput uiPaintInput(App* app, int dpi, bool chat_has_text, int scroll_y) {
  ui::PaintInput in;
  in.dpi = dpi;
  in.chatInputHasText = chat_has_text;
  in.scrollY = scroll_y;
  in.workplaceBusy = [] { return resources::WorkplaceProgressSnapshot().Busy; };
  in.unreadChat = [app] { return app ? app->chatUnreadCount() : 0; };
  in.siteDomain = build::kPublicHost;
  in.icon = [](const std::string& id, int size, ui::Color bg, std::vector<std::uint32_t>& out) {
    auto img = resources::IconNRGBA(id);
    if (!img || size <= 0 || img->Width <= 0 || img->Height <= 0 ||
        img->Pix.size() < static_cast<size_t>(img->Width) * img->Height * 4)
      return false;
    out.assign(static_cast<size_t>(size) * size, 0);
    return ui::ScaleIconBGRA({img->Width, img->Height, img->Pix.data()}, size, bg, out.data());
  };
  return in;
}

}  // namespace orvid::agent
