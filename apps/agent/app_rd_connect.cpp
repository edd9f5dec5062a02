// Outbound sessions from connect links, the watch that tells the platform
// when a session window closed, and opening the copy's own window.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/platform/client.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/pending.h"
#include "internal/rustdesk/rustdesk.h"
#include "orvid_build_config.h"

namespace orvid::agent {

struct PendingFolderWatch;
std::shared_ptr<PendingFolderWatch> openPendingFolderWatch(const std::filesystem::path& dir, const base::Signal& done);
bool waitPendingFolder(PendingFolderWatch& w, base::Duration timeout);
bool pendingFolderWatchBroken(const PendingFolderWatch& w);

namespace {

// A link's ID as the log may show it: the ID when it passes its check, else
// only its length.
std::string IDForLog(std::string_view id, bool ok) {
  if (id.empty()) return "";
  return ok ? std::string(id) : fmt::format("<invalid len={}>", id.size());
}

std::string PasswordSource(bool had_password) { return had_password ? "uri" : "accept_only_no_session"; }

// The cancel function stored for one session watch; its token tells the
// watch's own entry from a newer one's.
struct WatchCancel {
  std::shared_ptr<int> token;
  std::function<void()> cancel;
  void operator()() const { cancel(); }
};

// Bumped by every connect that writes the copy's default connect password: a
// clear that belongs to an earlier connect leaves a newer one's alone.
std::atomic<uint64_t> g_password_gen{0};

// Takes the client's password out of the copy's file, unless a newer connect
// has written its own since gen.
void ClearConnectPassword(App& app, uint64_t gen) {
  std::lock_guard flow(app.connectFlowMu);
  if (g_password_gen.load() != gen) return;
  if (auto st = rustdesk::ClearDefaultConnectPassword(); !st) {
    agentlog::Warn("rd connect: clear default connect password: {}", st.error().text());
  }
}

// The hand-over folder's watch (app_rd_connect_win.cpp, app_rd_connect_posix.cpp).
// A look soon after start, and soon again while a file is left; else the
// watch wakes the loop, and the safety timer only when a change went unseen.
constexpr Duration kPendingFirstLook = std::chrono::milliseconds(400);
constexpr Duration kPendingSafetyLook = std::chrono::seconds(30);

rustdesk::ConnectProbe ProbeSession(App& app, const std::string& remote_id) {
  return app.rdConnectProbeFn ? app.rdConnectProbeFn(remote_id) : rustdesk::probeOutboundSessionWindow(remote_id);
}

}  // namespace

void App::startConnect(protocol::ConnectRequest r, Duration delay) {
  base::Go("rd-connect", [this, r = std::move(r), delay] {
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    (void)launchRustDeskConnect(r.RemoteID, r.Host, r.Key, r.Password, r.DeviceID, r.SessionID);
  });
}

void App::handleProtocolArgs(const std::vector<std::string>& args) {
  auto r = protocol::ParseArgs(args);
  if (!r) return;
  agentlog::Info("protocol: connect link on the command line (redacted)");
  startConnect(std::move(*r), std::chrono::milliseconds(500));
}

void App::handlePendingContent(const std::string& content) {
  const std::string low = base::ToLower(base::TrimSpace(content));
  if (low == "orvid://show" || low == "orvid:show") {
    agentlog::Info("pending protocol: show status");
    showStatusWindow();
    return;
  }
  if (base::Contains(low, "orvid://claim") || base::Contains(low, "orvid:claim")) {
    agentlog::Info("pending protocol: stale claim link ignored (removed in 0.8)");
    setUserNotice("Ссылка привязки устарела (v0.8). Запустите агент — откроется привязка через браузер.");
    clearUserNoticeLater(std::chrono::seconds(22));
    showStatusWindow();
    return;
  }
  agentlog::Info("pending protocol: connect (redacted)");
  auto r = protocol::ParseArg(content);
  if (!r) {
    agentlog::Warn("pending protocol parse failed len={}", content.size());
    return;
  }
  agentlog::Info("pending connect id={} device={} session={} has_pw={} pw_len={}",
                 IDForLog(r->RemoteID, rustdesk::isPlausibleRustDeskID(r->RemoteID)),
                 IDForLog(r->DeviceID, protocol::isSafeLinkID(r->DeviceID)),
                 IDForLog(r->SessionID, protocol::isSafeLinkID(r->SessionID)), !r->Password.empty(),
                 r->Password.size());
  showStatusWindow();
  startConnect(std::move(*r), Duration::zero());
}

base::Signal App::quitSignal() {
  std::lock_guard lk(mu);
  return doneCh;
}

void App::watchPendingConnect() {
  const base::Signal done = quitSignal();
  if (!done.valid()) return;  // already quit, or the thin mode never started
  // Woken by a name coming into the folder (the hand-over file is renamed
  // into place), by the quit, or by a long safety timer. A file still there
  // after a look (written in place and not yet whole, or left empty) is looked
  // at again soon. The folders are made once; a look only reads the file (a
  // starting process that writes it makes the folders again when they went).
  std::optional<std::filesystem::path> path;
  std::shared_ptr<PendingFolderWatch> watch;
  int lefts = 0;  // looks in a row that left a file
  for (Duration wait = kPendingFirstLook;;) {
    if (watch ? waitPendingFolder(*watch, wait) : done.Wait(wait)) return;
    if (!path) {
      if (auto p = protocol::pendingPath()) path = std::move(*p);
    }
    if (path && (!watch || pendingFolderWatchBroken(*watch))) watch = openPendingFolderWatch(path->parent_path(), done);
    if (!path) {
      wait = kPendingFirstLook;
      continue;
    }
    std::string content = protocol::ReadAndClearPendingAt(*path);
    if (!content.empty()) handlePendingContent(content);
    std::error_code ec;
    lefts = std::filesystem::exists(*path, ec) ? lefts + 1 : 0;
    const bool soon = (lefts > 0 && lefts <= 25) || !watch || pendingFolderWatchBroken(*watch);
    wait = soon ? kPendingFirstLook : kPendingSafetyLook;
  }
}

std::pair<ResultMap, base::Status> App::launchRustDeskConnect(const std::string& remote_id_in,
                                                              const std::string& host_in,
                                                              const std::string& key_in,
                                                              const std::string& password_in,
                                                              const std::string& device_id_in,
                                                              const std::string& session_id_in) {
  const std::string remote_id(base::TrimSpace(remote_id_in));
  const std::string device_id(base::TrimSpace(device_id_in));
  const std::string session_id(base::TrimSpace(session_id_in));
  if (remote_id.empty()) return {ResultMap(), base::Fail("empty remote id")};
  // What a link carries is outside text: it reaches the log, the copy's
  // command line and an API path only after these checks.
  if (!rustdesk::isPlausibleRustDeskID(remote_id)) {
    agentlog::Warn("LaunchRustDeskConnect: refusing link with an invalid remote id (len={})", remote_id.size());
    return {ResultMap(), base::Fail("invalid remote id")};
  }
  auto fail = [](const std::string& text, base::Error err) {
    return std::pair{ResultMap{{"ok", false}, {"error", text}}, base::Status(std::unexpected(std::move(err)))};
  };
  if (!session_id.empty() && !protocol::isSafeLinkID(session_id)) {
    agentlog::Warn("LaunchRustDeskConnect: refusing link with an invalid session id (len={}) id={}",
                   session_id.size(), remote_id);
    return fail("invalid session id", base::Error("invalid session id"));
  }
  const std::string device_log = IDForLog(device_id, protocol::isSafeLinkID(device_id));

  std::string api, local_pw, local_id;
  {
    std::lock_guard lk(mu);
    api = std::string(base::TrimSpace(cfg.APIURL));
    local_pw = std::string(base::TrimSpace(cfg.RustDeskPassword));
    local_id = std::string(base::TrimSpace(cfg.RustDeskID));
  }
  std::string host(base::TrimSpace(host_in));
  std::string key(base::TrimSpace(key_in));
  std::string password(base::TrimSpace(password_in));
  const rustdesk::ServerConfig sc = rdServerConfigFn ? rdServerConfigFn(api) : rustdesk::FetchServerConfig(api);
  if (!base::TrimSpace(sc.Host).empty()) host = std::string(base::TrimSpace(sc.Host));
  if (!base::TrimSpace(sc.Key).empty()) key = std::string(base::TrimSpace(sc.Key));
  if (key.empty()) {
    return fail("нет ключа Orvid hbbs — агент не получил конфиг с API", base::Error("missing rustdesk key"));
  }

  const bool link_had_password = !password.empty();
  std::string source = PasswordSource(link_had_password);
  if (!link_had_password) {
    agentlog::Info("LaunchRustDeskConnect: thin admin (no session JWT) + empty URI pw → accept_only");
  }
  if (link_had_password && password == local_pw && !local_id.empty() && remote_id != local_id) {
    agentlog::Warn("LaunchRustDeskConnect: refusing local admin password for remote id={} (local_id={} local_fp={})",
                   remote_id, local_id, rustdesk::PasswordFingerprint(local_pw));
    password.clear();
    source = "rejected_local";
  }
  const std::string shown_host = host.empty() ? std::string(build::kRDServer) : host;
  agentlog::Info(
      "LaunchRustDeskConnect id={} device={} source={} host={} key_fp={} has_pw={} pw_len={} pw_fp={} local_fp={} "
      "(local NOT used)",
      remote_id, device_log, source, shown_host, rustdesk::KeyFingerprint(key), !password.empty(), password.size(),
      rustdesk::PasswordFingerprint(password), rustdesk::PasswordFingerprint(local_pw));
  if (link_had_password && password.empty()) {
    agentlog::Warn("LaunchRustDeskConnect: empty client password — abort");
    return fail("нет unattended-пароля клиента в БД — на карточке ПК: «Сбросить permanent»",
                base::Error(fmt::format("empty rustdesk password for {}", remote_id)));
  }

  base::Status launched;
  uint64_t pw_gen = 0;
  {
    // One connect at a time: the copy's default connect password must be the
    // one of the connect being launched, never an earlier link's.
    std::lock_guard flow(connectFlowMu);
    pw_gen = ++g_password_gen;
    if (!password.empty()) {
      // Finding the copy running, it is not written: the password still
      // reaches the copy with the target.
      if (auto st = rustdesk::SetDefaultConnectPassword(password); !st && !st.error().Is(rustdesk::kDeferred)) {
        agentlog::Warn("LaunchRustDeskConnect SetDefaultConnectPassword: {}", st.error().text());
      }
    } else if (auto st = rustdesk::ClearDefaultConnectPassword(); !st) {
      agentlog::Warn("LaunchRustDeskConnect ClearDefaultConnectPassword: {}", st.error().text());
    }
    const rustdesk::Status det = rustdesk::Detect();
    base::Go("rd-connect-diag", [this, det] { logRDConnectDiag(true, det); });
    agentlog::Info("CONNECT_AUTH role=admin id={} device={} pw_fp={} pw_len={} source={} key_fp={} accept_only={}",
                   remote_id, device_log, rustdesk::PasswordFingerprint(password), password.size(), source,
                   rustdesk::KeyFingerprint(key), !link_had_password);
    const rustdesk::LaunchConnectOpts opts{remote_id, shown_host, key, password};
    launched = rdLaunchConnectFn ? rdLaunchConnectFn(opts) : rustdesk::LaunchConnect(opts);
  }
  if (!launched) {
    if (!password.empty()) ClearConnectPassword(*this, pw_gen);
    agentlog::Error("LaunchRustDeskConnect: {}", launched.error().text());
    return fail(launched.error().text(), launched.error());
  }

  agentlog::ClearLastError();
  agentlog::Info("LaunchRustDeskConnect ok id={} pw_fp={} source={} session={}", remote_id,
                 rustdesk::PasswordFingerprint(password), source, session_id);
  if (!rdLaunchConnectFn) base::Go("rd-nudge-outbound", [remote_id] { rustdesk::NudgeOutboundConnect(remote_id); });
  if (!session_id.empty()) {
    base::Go("rd-session-watch", [this, session_id, remote_id] { watchOutboundRDSessionEnd(session_id, remote_id); });
  } else if (!password.empty()) {
    // No session to follow: the password goes once the session window is
    // up, or when it never came.
    base::Go("rd-connect-password", [this, remote_id, pw_gen] {
      const base::Signal done = quitSignal();
      const auto seen_by = base::MonoNow() + scaledInterval(rdWatchStartWindow);
      const Duration poll = scaledInterval(rdWatchStartPoll);
      // A quit ends the wait too: the password goes now, not with the process.
      while (ProbeSession(*this, remote_id).answer != rustdesk::ConnectProbe::Answer::kFound &&
             base::MonoNow() < seen_by && base::SleepOrStop(done, poll)) {
      }
      ClearConnectPassword(*this, pw_gen);
    });
  }
  return {ResultMap{{"ok", true},
                    {"id", remote_id},
                    {"source", source},
                    {"pw_fp", rustdesk::PasswordFingerprint(password)}},
          base::Ok()};
}

void App::watchOutboundRDSessionEnd(const std::string& session_in, const std::string& remote_in) {
  const std::string session_id(base::TrimSpace(session_in));
  const std::string remote_id(base::TrimSpace(remote_in));
  if (session_id.empty() || remote_id.empty()) return;
  const uint64_t pw_gen = g_password_gen.load();

  // Ends with a newer watch of the session or with the agent's quit.
  base::Context ctx = base::Context::Background().WithStop(quitSignal());
  auto token = std::make_shared<int>(0);
  if (auto old = outboundSessionWatch.Swap(session_id, WatchCancel{token, [ctx] { ctx.Cancel(); }})) old();
  struct Cleanup {
    App* app;
    const std::string& sid;
    std::shared_ptr<int> token;
    base::Context ctx;
    uint64_t pw_gen;
    ~Cleanup() {
      ctx.Cancel();
      const bool own = app->outboundSessionWatch.DeleteIf(sid, [&](const std::function<void()>& fn) {
        const auto* w = fn.target<WatchCancel>();
        return w && w->token == token;
      });
      // The last watch of a session leaves no client password in the copy.
      if (own) ClearConnectPassword(*app, pw_gen);
    }
  } cleanup{this, session_id, token, ctx, pw_gen};

  // The session window, not the started process: a --connect handed to an
  // open window exits at once. The copy gives each session a window of its
  // own, titled by its peer; a tab of a shared window counts only while the
  // window's title names it.
  auto probe = [&] { return ProbeSession(*this, remote_id); };
  using Answer = rustdesk::ConnectProbe::Answer;
  agentlog::Info("rd session watch start session={} remote={}", session_id, remote_id);

  const Duration start_window = scaledInterval(rdWatchStartWindow), start_poll = scaledInterval(rdWatchStartPoll);
  const auto seen_by = base::MonoNow() + start_window;
  int last_pid = 0;
  for (;;) {
    const auto p = probe();
    if (ctx.Done()) return;
    if (p.answer == Answer::kFound) {
      last_pid = p.pid;
      // Started: the copy has what it needed from the link.
      ClearConnectPassword(*this, pw_gen);
      break;
    }
    if (base::MonoNow() >= seen_by) {
      agentlog::Warn("rd session watch: outbound session window never seen remote={} session={} — leave journal open",
                     remote_id, session_id);
      return;
    }
    if (!ctx.Sleep(start_poll)) return;
  }

  const Duration follow_poll = scaledInterval(rdWatchFollowPoll);
  const auto cap_at = base::MonoNow() + scaledInterval(rdWatchCap);
  int misses = 0;
  bool closed = false;
  while (base::MonoNow() < cap_at) {
    if (!ctx.Sleep(follow_poll)) return;
    const auto p = probe();
    if (ctx.Done()) return;
    if (p.answer == Answer::kFound) {
      misses = 0;
      last_pid = p.pid;
    } else if (p.answer == Answer::kNone) {
      if (++misses >= 2) {
        closed = true;
        break;
      }
    }
    // An unknown answer (failed or slow search) is no proof either way.
  }
  if (!closed) {
    agentlog::Warn("rd session watch: lifetime cap session={} remote={} last_pid={} — leave journal (API TTL)",
                   session_id, remote_id, last_pid);
    return;
  }

  std::string api, token_s, device;
  {
    std::lock_guard lk(mu);
    api = std::string(base::TrimSpace(cfg.APIURL));
    token_s = std::string(base::TrimSpace(bindingLocked().deviceToken));
    device = std::string(base::TrimSpace(cfg.DeviceID));
  }
  if (api.empty() || token_s.empty() || device.empty()) {
    agentlog::Warn("rd session watch: cannot end session={} — missing api/device token", session_id);
    return;
  }
  base::Status st = rdEndSessionFn ? rdEndSessionFn(api, token_s, device, session_id)
                                   : platform::NewClient(api).EndRDConnectSession(token_s, device, session_id);
  if (!st) {
    agentlog::Warn("rd session watch: end session={}: {}", session_id, st.error().text());
    return;
  }
  agentlog::Info("rd session watch: ended session={} remote={} (window closed)", session_id, remote_id);
}

std::pair<ResultMap, base::Status> App::LaunchRustDesk() {
  {
    std::lock_guard lk(mu);
    if (rdPipeRunning) return {ResultMap(), base::Fail("подождите — идёт настройка Orvid RD")};
  }
  if (auto r = rustdesk::EnsureInboundSecurityAdopt(); !r) {
    agentlog::Warn("LaunchRustDesk EnsureInboundSecurityAdopt: {}", r.error().text());
  }
  const rustdesk::Status st = rustdesk::Detect();
  ResultMap m = statusMap(st);
  if (auto l = rustdesk::Launch(); !l) {
    m["error"] = l.error().text();
    return {m, l};
  }
  const bool admin = isAdminRole();
  if (!admin && rustdesk::SandboxPasswordConfigured()) {
    base::Go("rd-server-after-gui", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (auto s = rustdesk::EnsureServerRunning(); !s) agentlog::Warn("LaunchRustDesk EnsureServerRunning: {}", s.error().text());
    });
  }
  applyRustDeskStatus(st);
  m["launched"] = true;
  m["sandbox"] = base::PathU8(rustdesk::BundleRoot());
  m["hint"] = admin ? "Orvid RD GUI (sandbox). На ПК инженера Windows-служба не нужна — connect идёт через --connect. "
                      "Permanent/click здесь только локальный вид."
                    : "Окно Orvid RD (не личный RustDesk из Пуска). Режим «Принять» — норма для portable; temporary "
                      "под ID может быть пуст.";
  return {m, base::Ok()};
}

}  // namespace orvid::agent
