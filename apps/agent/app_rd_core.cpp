// Remote support in the App: the calls into the private copy that the
// start-up, quit and job paths make.
#include "app.h"
#include "internal/rustdesk/rustdesk.h"

namespace orvid::agent {

void App::stopBundleUIProcesses() { rustdesk::StopInboundServer(); }

}  // namespace orvid::agent
