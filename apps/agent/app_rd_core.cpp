// Remote support in the App: the calls into the private copy that the
// start-up, quit and job paths make.
#include "app.h"
#include "internal/platform/client.h"
#include "internal/rustdesk/rustdesk.h"
#include "orvid_build_config.h"

namespace orvid::agent {

void App::stopBundleUIProcesses() { rustdesk::StopInboundServer(); }

prep::Checklist App::rdChecklist() {
  const rustdesk::Status st = rustdesk::DetectCached();
  prep::Input in;
  {
    std::lock_guard lk(mu);
    in.AgentOnline = online;
    in.Paired = ConfigHasBinding(cfg);
    in.LastError = lastErr;
    in.SetupRunning = rdPipeRunning;
    in.SetupError = rdSetupErr;
    in.RDStatus = rdStat;
  }
  in.AgentVersion = platform::Version();
  in.RDInstalled = st.Installed;
  in.RDRunning = st.ServiceOK || st.Ready;
  in.RDID = st.ID;
  in.RDIDValid = st.Installed && !st.ID.empty();
  in.RDVersion = st.Version;
  in.RDReady = st.Ready && st.ServiceOK && st.Installed && in.RDIDValid;
  in.OutboundOK = st.OutboundOK;
  in.NeedsUpgrade = st.NeedsUpgrade;
  in.IsAdmin = isAdminRole();
  return prep::Build(in, build::kPublicHost);
}

}  // namespace orvid::agent
