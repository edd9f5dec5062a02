// Minimal stand-ins until the device session, heartbeat, chat and remote
// support areas land. Each App method here is deleted by the owner of its
// area when app_<area>.cpp defines it.
#include <mutex>

#include "app.h"
#include "app_standins.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/pending.h"

namespace orvid::agent {

namespace standin {

namespace {
std::mutex g_fp_mu;
std::string g_fp;
}  // namespace

bool IsPlatformSeqID(std::string_view raw) {
  std::string_view id = base::TrimSpace(raw);
  if (id.size() < 6 || id.size() > 16) return false;
  std::string lower = base::ToLower(id);
  if (!lower.starts_with("ov")) return false;
  uint64_t value = 0;
  for (char ch : std::string_view(lower).substr(2)) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint64_t>(ch - '0');  // at most 14 digits: no overflow
  }
  return value >= 1000;
}

void SetTrustedServiceKeyFP(std::string_view fp) {
  std::lock_guard lk(g_fp_mu);
  g_fp = std::string(base::TrimSpace(fp));
}

std::string TrustedServiceKeyFP() {
  std::lock_guard lk(g_fp_mu);
  return g_fp;
}

bool SandboxPasswordConfigured() { return false; }

}  // namespace standin

// Remote support (app_rd_*.cpp).
// Logged like a handed-over link; acting on it belongs to remote support.
void App::handleProtocolArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!base::Contains(base::ToLower(a), "orvid:")) continue;
    agentlog::Info("protocol link: {} — not acted on: remote support is not built", protocol::RedactForLog(a));
  }
}
void App::stopBundleUIProcesses() {}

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
