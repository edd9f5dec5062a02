#include "internal/platform/agent_ws.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/agentlog/agentlog.h"
#include "internal/base/context.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/net/conn.h"
#include "internal/net/websocket.h"
#include "internal/platform/dial.h"

namespace orvid::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What the reading task hands back: its one error, and that it has ended.
struct ReadSide {
  std::mutex mu;
  std::optional<base::Error> err;
  base::Signal failed;
  base::Signal done;

  void Fail(base::Error e) {
    {
      std::lock_guard lk(mu);
      if (!err) err = std::move(e);
    }
    failed.Close();
  }
  base::Error Err() {
    std::lock_guard lk(mu);
    return err.value_or(base::Error("agent ws: read ended"));
  }
};

// A message of the platform as the callback gets it; nullopt when it is to be ignored.
std::optional<std::pair<std::string, AgentWSEvent>> DecodeEvent(const std::string& data) {
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return std::nullopt;
  std::string type = base::GetString(*j, "type").value_or("");
  if (type.empty()) return std::nullopt;
  AgentWSEvent ev{{"probe_id", base::GetString(*j, "probe_id").value_or("")},
                  {"job_id", base::GetString(*j, "job_id").value_or("")}};
  return std::make_pair(std::move(type), std::move(ev));
}

// A callback that throws ends the connection instead of the reading task.
std::optional<base::Error> Deliver(const AgentWSCallback& cb, const std::string& type, const AgentWSEvent& ev) {
  if (!cb) return std::nullopt;
  try {
    cb(type, ev);
  } catch (const std::exception& e) {
    return base::Error(std::string("agent ws callback: ") + e.what());
  } catch (...) {
    return base::Error("agent ws callback: unknown exception");
  }
  return std::nullopt;
}

}  // namespace

base::Status DialAgentWS(const std::string& url, const net::Headers& headers, const base::Signal& stop,
                         AgentWSCallback callback) {
  return DialAgentWS(url, headers, stop, std::move(callback), AgentWSOptions{});
}

base::Status DialAgentWS(const std::string& url, const net::Headers& headers, const base::Signal& stop,
                         AgentWSCallback callback, const AgentWSOptions& opts) {
  net::WebSocketOptions wo;
  wo.dial = opts.dial ? opts.dial : IPFallbackDialFunc();
  wo.tls = opts.tls;
  wo.handshake_timeout = opts.handshake_timeout;
  wo.max_message = opts.max_message;
  base::Context hs = base::Context::Background().WithTimeout(opts.handshake_timeout);
  if (stop.valid()) hs = hs.WithStop(stop);
  auto dialed = net::WebSocket::Dial(hs, url, headers, wo);
  if (!dialed) {
    if (stop.valid() && stop.Closed()) return base::Ok();
    return base::Fail(dialed.error());
  }
  std::shared_ptr<net::WebSocket> ws(std::move(*dialed));
  if (stop.valid() && stop.Closed()) {
    (void)ws->Close(1000, {}, Clock::now() + opts.ping_write);
    return base::Ok();
  }
  if (auto err = Deliver(callback, "connected", AgentWSEvent{})) {
    (void)ws->Close(1000, {}, Clock::now() + opts.ping_write);
    return base::Fail(std::move(*err));
  }

  const auto read_deadline = opts.read_deadline;
  ws->SetReadDeadline(Clock::now() + read_deadline);
  net::WebSocket* raw = ws.get();
  ws->SetPongHandler([raw, read_deadline](std::string_view) { raw->SetReadDeadline(Clock::now() + read_deadline); });

  auto side = std::make_shared<ReadSide>();
  auto started = base::TryGo("agent-ws-read", [ws, side, callback, read_deadline] {
    for (;;) {
      auto msg = ws->Read(base::Context::Background());
      if (!msg) {
        side->Fail(msg.error());
        break;
      }
      ws->SetReadDeadline(Clock::now() + read_deadline);
      auto ev = DecodeEvent(msg->data);
      if (!ev) {
        // Not JSON, not an object, or no type: not an event.
        agentlog::Dropped("agent WS: message dropped", "not an event (" + std::to_string(msg->data.size()) + " bytes)");
        continue;
      }
      if (auto err = Deliver(callback, ev->first, ev->second)) {
        side->Fail(std::move(*err));
        break;
      }
    }
    side->done.Close();
  });
  if (!started) {
    // Nothing would ever read or end the connection: give up on it now.
    ws->Abort();
    return base::Fail("agent ws: " + started.error().text());
  }

  // Ends the connection; the reading task fails at once and is waited for, so
  // the callback never runs after we return.
  auto finish = [&](base::Status st) -> base::Status {
    ws->Abort();
    side->done.Wait();
    return st;
  };

  auto next_ping = Clock::now() + opts.ping_period;
  std::vector<base::Signal> waits{side->failed};
  if (stop.valid()) waits.push_back(stop);
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), next_ping - Clock::now());
    auto fired = base::WaitAny(waits, left);
    if (stop.valid() && stop.Closed()) {
      (void)ws->Close(1000, {}, Clock::now() + opts.ping_write);
      return finish(base::Ok());
    }
    if (fired) return finish(base::Fail(side->Err()));
    if (auto st = ws->Ping("ping", Clock::now() + opts.ping_write); !st) {
      // A read that fails closes the connection under the ping, or sends its
      // close first (an oversized message); its error (the read deadline, the
      // peer's close, the size) is the one that explains the end.
      const bool ended_by_read = st.error().Is(net::kConnClosed) || st.error().Is(net::kWsClosed);
      if (ended_by_read && side->failed.Wait(opts.ping_write)) return finish(base::Fail(side->Err()));
      return finish(st);
    }
    next_ping += opts.ping_period;
  }
}

}  // namespace orvid::platform
