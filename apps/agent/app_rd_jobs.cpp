// The remote-support job handlers.
#include "app.h"
#include "internal/agentlog/agentlog.h"

namespace orvid::agent {

App::JobOutcome App::runRustDeskInstallJob(const JobContext& jc) {
  // An operator's install is a repair: seeds stopped for an ID held elsewhere are tried again.
  rustdesk::RetryIDHeldElsewhere();
  rustdesk::PipelineResult r = runRustDeskPipelineLocked(jc.apiURL, jc.rdPassword);
  const rustdesk::Status& st = r.status;
  JobOutcome out;
  if (r.error) {
    agentlog::Error("rustdesk.install: {}", r.error->text());
    out.status = "failed";
    out.errText = r.error->text();
  } else {
    persistRDServiceSynced(jc.apiURL, st);
  }
  emitRustDeskUI(st);
  // Recorded only once the copy holds the password the pipeline reports.
  if (!r.error && !st.PermanentPassword.empty()) markPasswordSynced(true);
  pushRustDeskHeartbeat();
  out.result = statusMap(st);
  out.result["prep"] = GetPrepReport();
  out.result["rd_security"] = rdSecurityForInventory();
  if (out.status != "failed" && !st.Ready && !isAdminRole()) {
    out.status = "failed";
    out.errText = st.Message.empty() ? "RD не ready после установки — нужен UAC на клиенте" : st.Message;
  }
  return out;
}

}  // namespace orvid::agent
