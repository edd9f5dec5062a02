// The application's install operation, until the installation area brings
// its own (the update side lives in app_update.cpp).
#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"

namespace orvid::agent {

base::Result<install::Status> App::InstallAgent() {
  if (!elevate::IsElevated()) return base::Fail("нужны права администратора — подтвердите UAC");
  if (auto st = install::RunInstall(platform::Version()); !st) {
    agentlog::Warn("InstallAgent: {}", st.error().text());
    return std::unexpected(st.error());
  }
  install::Status s = install::CurrentStatus(true);
  agentlog::Info("InstallAgent ok pf={} arp={} service={} autostart={}", s.FromProgramFiles, s.InARP, s.ServiceOK,
                 s.AutostartOK);
  setUserNotice("Установлено: Program Files + Windows-служба. Перезапуск окна…");
  return s;
}

}  // namespace orvid::agent
