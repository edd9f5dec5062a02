// Minimal stand-ins until the device session, heartbeat, chat and remote
// support areas land. Each App method here is deleted by the owner of its
// area when app_<area>.cpp defines it.

#include "app.h"
#include "app_standins.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/pending.h"

namespace orvid::agent {


// Remote support (app_rd_*.cpp).
// Logged like a handed-over link; acting on it belongs to remote support.
void App::handleProtocolArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!base::Contains(base::ToLower(a), "orvid:")) continue;
    agentlog::Info("protocol link: {} — not acted on: remote support is not built", protocol::RedactForLog(a));
  }
}

// The hand-over watcher: takes what a second start wrote into connect.pending
// and logs it; acting on the link belongs to remote support.
void App::watchPendingConnect() {
  base::Signal done;
  {
    std::lock_guard lk(mu);
    done = doneCh;
  }
  if (!done.valid()) return;  // already quit, or the thin mode never started
  while (!done.Wait(std::chrono::milliseconds(400))) {
    std::string content = protocol::ReadAndClearPending();
    if (content.empty()) continue;
    agentlog::Info("pending connect: {}", protocol::RedactForLog(content));
  }
}

}  // namespace orvid::agent
