// The agent WebSocket loop: one connection per binding, redialled with a
// back-off, each platform event turned into an action on the App.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/coalesce.h"
#include "internal/platform/agent_ws.h"

namespace orvid::agent {

void App::runAgentWS(const std::string& device_token, const std::string& device_id, base::Signal stop,
                     std::function<void()> pull) {
  std::shared_ptr<platform::Client> c;
  decltype(agentWSDial) dial;
  {
    std::lock_guard lk(mu);
    c = client;
    dial = agentWSDial;
  }
  if (!c) return;
  if (!dial) {
    dial = [](const std::string& url, const net::Headers& headers, const base::Signal& s,
              platform::AgentWSCallback cb) {
      platform::AgentWSOptions o;
      // Scaled for tests, but never below 5 s: a loaded machine's handshake
      // must not look like a silent server.
      o.handshake_timeout = std::max<Duration>(scaledInterval(o.handshake_timeout), std::chrono::seconds(5));
      return platform::DialAgentWS(url, headers, s, std::move(cb), o);
    };
  }
  const std::string url = c->AgentWSURL(device_id, device_token);
  // A flood of "jobs" notices is one listing in flight and one after it, and
  // none runs on the socket's reading task.
  auto pulls = std::make_shared<base::Coalescer>("ws-pull", pull);
  pull = [pulls] {
    if (pulls->Request()) agentlog::Info("agent WS notify → pull jobs");
  };
  Duration wait = std::chrono::seconds(2);
  while (!stop.Closed()) {
    agentlog::Info("agent WS connecting…");
    const auto started = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      wsConnected = false;
    }
    const net::Headers headers = c->AgentWSHeaders(device_id, device_token);
    std::atomic<bool> established{false};  // the handshake completed (set on the reading task)
    base::Status st = dial(url, headers, stop,
                           [this, &pull, &established](const std::string& type, const platform::AgentWSEvent& ev) {
                             if (type == "connected") established = true;
                             handleAgentWSEvent(type, ev, pull);
                           });
    {
      std::lock_guard lk(mu);
      wsConnected = false;
    }
    const auto life = std::chrono::steady_clock::now() - started;
    if (stop.Closed()) return;
    // A server that accepts and never completes the handshake is a failed
    // dial however long it kept us waiting.
    const bool quick = !established || life <= scaledInterval(std::chrono::seconds(5));
    if (st || !quick) wait = std::chrono::seconds(2);
    if (!st) agentlog::Warn("agent WS: {} (retry {})", st.error().text(), base::FormatDuration(wait));
    if (stop.Wait(scaledInterval(wait))) return;
    if (!st && quick && wait < std::chrono::seconds(60)) wait *= 2;
  }
}

void App::handleAgentWSEvent(const std::string& type, const std::map<std::string, std::string>& ev,
                             const std::function<void()>& pull) {
  const auto member = [&](const char* k) {
    auto it = ev.find(k);
    return it == ev.end() ? std::string() : it->second;
  };
  const auto connected = [this] {
    std::lock_guard lk(mu);
    wsConnected = true;
  };
  if (type == "connected") {
    connected();
  } else if (type == "hello" || type == "jobs") {
    connected();
    if (pull) pull();
  } else if (type == "chat") {
    connected();
    onInboundChatNotify();
  } else if (type == "probe") {
    connected();
    const std::string id = member("probe_id");
    if (!id.empty()) {
      std::lock_guard lk(mu);
      pendingProbeAck = id;
    }
    // Answered with a fresh readiness check and the beat that carries probe_ack;
    // a probe merged into one already queued is answered by that one.
    if (probeRuns.Request())
      agentlog::InfoLimited("agent WS probe", 10,
                            fmt::format("agent WS probe id={}", base::Quote(base::CutUtf8Prefix(id, 64))));
  } else if (type == "job_cancel") {
    const std::string id = member("job_id");
    if (!id.empty()) markJobCancelled(id);
  }
}

}  // namespace orvid::agent
