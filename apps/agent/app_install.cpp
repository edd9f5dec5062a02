// The application's install operations: the installation state as a result
// map, and the install into Program Files from an elevated process.
#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"

namespace orvid::agent {

namespace {
// ServiceOK has no key in this map; InstallAgent only writes it to the log.
ResultMap StatusMap(const install::Status& s) {
  return ResultMap{{"portable", s.Portable},         {"installed", s.Installed},
                   {"elevated", s.Elevated},         {"autostart_ok", s.AutostartOK},
                   {"in_programs_list", s.InARP},    {"stable_path", s.StablePath},
                   {"running_path", s.RunningPath},  {"message", s.Message}};
}
}  // namespace

ResultMap App::GetInstallStatus() { return StatusMap(install::CurrentStatus(elevate::IsElevated())); }

// Each return pairs its status with a map built at that moment, so after a refusal or a failed
// install the caller still gets the present state. Elevation is not requested here: without it the
// call ends before RunInstall is reached.
std::pair<ResultMap, base::Status> App::InstallAgent() {
  if (!elevate::IsElevated()) {
    return {GetInstallStatus(), base::Fail("нужны права администратора — подтвердите UAC")};
  }
  if (auto st = install::RunInstall(platform::Version()); !st) {
    agentlog::Warn("InstallAgent: {}", st.error().text());
    return {GetInstallStatus(), st};
  }
  // CurrentStatus gets a plain true because the check at the top has already established that the
  // process is elevated.
  agentlog::Info("InstallAgent ok pf={} arp={} service={} autostart={}", base::PathU8(install::ProgramFilesExePath()),
                 install::ARPRegistered(), install::CurrentStatus(true).ServiceOK, install::AutostartTaskExists());
  setUserNotice("Установлено: Program Files + Windows-служба. Перезапуск окна…");
  return {GetInstallStatus(), base::Ok()};
}

}  // namespace orvid::agent
