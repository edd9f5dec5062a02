// Outbound sessions from an engineer's computer: handing a target to the copy,
// its default connect password, the process that carries a session, and the
// copy's own window.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/sys/top_windows.h"
#include "orvid_build_config.h"

namespace orvid::rustdesk {
namespace {

using Starter = std::function<base::Status(const Path&, const std::vector<std::string>&)>;
std::mutex g_start_mu;
Starter g_starter;

base::Status StartVisible(const Path& exe, const std::vector<std::string>& args) {
  Starter fn;
  {
    std::lock_guard lk(g_start_mu);
    fn = g_starter;
  }
  return fn ? fn(exe, args) : startRDVisible(exe, args);
}

std::string HostOrDefault(std::string_view host) {
  std::string h(base::TrimSpace(host));
  return h.empty() ? std::string(build::kRDServer) : h;
}

std::string Query(std::string_view key, std::string_view password) {
  std::vector<std::string> q;
  if (!key.empty()) q.push_back("key=" + urlQueryEscapeKey(key));
  if (!password.empty()) q.push_back("password=" + urlQueryEscape(password));
  if (q.empty()) return {};
  std::string out = "?";
  for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "") + q[i];
  return out;
}

std::string Escape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '&': out += "%26"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case '+': out += plus ? "%2B" : "+"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// RustDesk2.toml edited by edit under the files' lock; edit gets the text as
// read for an edit and returns the new text, or nullopt to leave the file.
base::Status EditRD2(const std::function<base::Result<std::optional<std::string>>(const EditText&)>& edit) {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto st = sys::CreateDirs(*dir, 0755); !st) return st;
  clearRustDesk2ReadOnly();
  const Path p = *dir / "RustDesk2.toml";
  std::lock_guard lk(ConfigFilesLock());
  auto cur = readForEdit(p);
  if (!cur) return std::unexpected(cur.error());
  auto out = edit(*cur);
  if (!out) return std::unexpected(out.error());
  if (!*out) return base::Ok();
  return sys::WriteFileInPlace(p, **out, 0600);
}

// Whether a process of the copy runs; a list that could not be taken counts
// as one running.
bool CopyRuns() {
  auto list = sys::ListProcesses();
  return !list || !bundleProcesses(*list, false).empty();
}

// Every one of opts is in the file's [options] as given.
bool HasOptions(std::string_view text, const std::map<std::string, std::string>& opts) {
  const auto have = parseOptionsSection(text);
  for (const auto& [k, v] : opts) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// A running copy keeps its files in memory and saves them over an edit:
// the edit is made only while none of it runs, and a change that finds it
// running is left out (kind kDeferred) for a later connect to make. Nothing
// is stopped for it: that could be the engineer's own window.
base::Status WhileNoCopyRuns(std::string_view what, const std::function<base::Status()>& write) {
  if (CopyRuns()) {
    agentlog::Info("Orvid RD {}: the copy runs — not written now", what);
    return std::unexpected(base::Error::Kind(kDeferred, fmt::format("{} not written: the copy runs", what)));
  }
  return write();
}

// The options set in the file; a damaged one is refused, never half-edited.
base::Status SetOptions(const std::map<std::string, std::string>& opts, std::string_view what) {
  {
    auto dir = configDir();
    if (!dir) return std::unexpected(dir.error());
    std::lock_guard lk(ConfigFilesLock());
    auto cur = readForEdit(*dir / "RustDesk2.toml");
    if (cur && cur->damaged.empty() && HasOptions(cur->text, opts)) return base::Ok();
  }
  return WhileNoCopyRuns(what, [&] {
    return EditRD2([&](const EditText& cur) -> base::Result<std::optional<std::string>> {
      if (!cur.damaged.empty()) {
        return base::FailWrap("RustDesk2.toml", base::Error(fmt::format("damaged TOML ({})", cur.damaged)));
      }
      auto out = tomlWithOptions(cur.text, opts);
      if (!out) return base::FailWrap("RustDesk2.toml", out.error());
      return std::optional<std::string>(std::move(*out));
    });
  });
}

// The program opens a session it is handed as a new tab of the open session
// window unless this local option is off; a tab of a shared window can only
// be told apart by the window's title while it is selected.
const std::map<std::string, std::string>& OwnWindowOptions() {
  static const std::map<std::string, std::string> m = {{"enable-open-new-connections-in-tabs", "N"}};
  return m;
}

// The program's local options live in RustDesk_local.toml and are read at
// its start; a damaged file is started afresh, as the program would.
base::Status SetOwnWindowPerSession() {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  const Path p = *dir / "RustDesk_local.toml";
  {
    std::lock_guard lk(ConfigFilesLock());
    auto cur = readForEdit(p);
    if (cur && cur->damaged.empty() && HasOptions(cur->text, OwnWindowOptions())) return base::Ok();
  }
  return WhileNoCopyRuns("session window option", [&]() -> base::Status {
    if (auto st = sys::CreateDirs(*dir, 0755); !st) return st;
    std::lock_guard lk(ConfigFilesLock());
    auto out = editedCopyText(p, "the session window option",
                              [](std::string_view t) { return tomlWithOptions(t, OwnWindowOptions()); });
    if (!out) return std::unexpected(out.error());
    return sys::WriteFileInPlace(p, *out, 0600);
  });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The search walks the whole process list; longer than this and its answer is
// too stale to count as "gone".
constexpr auto kProbeBudget = std::chrono::seconds(6);

}  // namespace

namespace testing {
void SetConnectStarter(Starter fn) {
  std::lock_guard lk(g_start_mu);
  g_starter = std::move(fn);
}
}  // namespace testing

std::string urlQueryEscapeKey(std::string_view s) { return Escape(s, false); }
std::string urlQueryEscape(std::string_view s) { return Escape(s, true); }

std::string connectTarget(std::string_view remote_id, std::string_view host, std::string_view key,
                          std::string_view password) {
  return std::string(remote_id) + "@" + HostOrDefault(host) + Query(key, password);
}

std::string ConnectURI(std::string_view remote_id, std::string_view host, std::string_view key,
                       std::string_view password) {
  return "rustdesk://" + connectTarget(remote_id, host, key, password);
}

std::string removeOption(std::string_view text, std::string_view key) {
  if (auto r = tomlWithoutOption(text, key)) return *r;
  // A damaged file keeps no secret either: its [options] lines of the key go.
  std::string out;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with('[')) {
      inside = base::ToLower(t).starts_with("[options]");
    } else if (inside) {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        std::string_view k = base::TrimSpace(t.substr(0, eq));
        if (k.size() >= 2 && (k.front() == '\'' || k.front() == '"') && k.back() == k.front()) {
          k = k.substr(1, k.size() - 2);
        }
        if (k == key) continue;
      }
    }
    out.append(line);
  }
  return out;
}

base::Status ApplyAdminDensePreset() {
  auto display = SetOptions({{"image-quality", "balanced"}, {"enable-hwcodec", "Y"}}, "display preset");
  auto window = SetOwnWindowPerSession();
  return display ? window : display;
}

base::Status SetDefaultConnectPassword(const std::string& password) {
  const std::string pw(base::TrimSpace(password));
  if (pw.empty()) return base::Ok();
  return SetOptions({{"default-connect-password", pw}}, "default connect password");
}

base::Status ClearDefaultConnectPassword() {
  return EditRD2([](const EditText& cur) -> base::Result<std::optional<std::string>> {
    // Too large to read: started afresh, so that no client's password stays.
    if (cur.text.empty()) return cur.damaged.empty() ? std::nullopt : std::optional<std::string>("");
    std::string out = removeOption(cur.text, "default-connect-password");
    if (out == cur.text) return std::nullopt;
    return std::optional<std::string>(std::move(out));
  });
}

base::Status LaunchConnect(const LaunchConnectOpts& o) {
  const std::string id(base::TrimSpace(o.RemoteID));
  if (id.empty()) return base::Fail("empty remote id");
  if (!isPlausibleRustDeskID(id)) return base::Fail(fmt::format("invalid remote id {}", base::Quote(id)));
  const Path exe = findExe();
  if (exe.empty()) {
    return base::Fail("Orvid RD bundle не найден — установите/обновите агент (не используйте личный RustDesk)");
  }
  const std::string host = HostOrDefault(o.Host);
  if (!IsOurRendezvousHost(host)) {
    return base::Fail(fmt::format("host {} не Orvid (ожидается {}) — connect отменён", base::Quote(host),
                                  build::kRDServer));
  }
  const std::string key(base::TrimSpace(o.Key));
  if (key.empty()) return base::Fail("нет ключа hbbs Orvid — проверьте API / сеть");
  if (auto st = WriteServerKeyLocal(host, key); !st) {
    agentlog::Warn("LaunchConnect WriteServerKeyLocal: {}", st.error().text());
  }
  // A --connect goes to whichever main window is open; one of another
  // RustDesk would carry the session outside the copy.
  if (mainWindowOwner() == MainWindowOwner::kOther) {
    agentlog::Warn("LaunchConnect: a RustDesk main window outside Orvid RD is open — it would take the connect");
    return base::Fail("открыто окно другого RustDesk — закройте его, иначе подключение уйдёт в него, а не в Orvid RD");
  }
  (void)ApplyAdminDensePreset();

  const std::string& pw = o.Password;
  std::vector<std::string> first{"--connect", id};
  if (!pw.empty()) {
    agentlog::Info("LaunchConnect try --connect id --password (pw_len={} pw_fp={})", pw.size(), PasswordFingerprint(pw));
    first.push_back("--password");
    first.push_back(pw);
  }
  auto st = StartVisible(exe, first);
  if (st) return st;
  agentlog::Warn("LaunchConnect --connect id: {}", st.error().text());

  if (!pw.empty()) {
    agentlog::Info("LaunchConnect try combined id@host?key&password (pw_len={} pw_fp={})", pw.size(),
                   PasswordFingerprint(pw));
  }
  st = StartVisible(exe, {"--connect", connectTarget(id, host, key, pw)});
  if (st) return st;
  agentlog::Warn("LaunchConnect --connect target: {}", st.error().text());

  // The URI goes to the copy itself only: handing it to the scheme's handler
  // would give the client's password to whatever program registered it.
  st = StartVisible(exe, {ConnectURI(id, host, key, pw)});
  if (!st) agentlog::Warn("LaunchConnect uri: {}", st.error().text());
  return st;
}

bool commandLineConnectsTo(std::string_view command_line, std::string_view remote_id) {
  const std::string cl = base::ToLower(command_line);
  const std::string id = base::ToLower(base::TrimSpace(remote_id));
  if (id.empty()) return base::Contains(cl, "--connect") || base::Contains(cl, "rustdesk://");
  auto follows = [&](size_t at, std::string_view ends) {
    if (cl.compare(at, id.size(), id) != 0) return false;
    const size_t after = at + id.size();
    return after == cl.size() || IsSpace(cl[after]) || ends.find(cl[after]) != std::string_view::npos;
  };
  for (size_t p = cl.find("--connect"); p != std::string::npos; p = cl.find("--connect", p + 1)) {
    size_t i = p + 9;
    if (i >= cl.size() || !IsSpace(cl[i])) continue;
    while (i < cl.size() && IsSpace(cl[i])) ++i;
    // A quoted argument keeps its opening quote in the raw command line.
    if (i < cl.size() && cl[i] == '"') ++i;
    if (follows(i, "@\"'?")) return true;
  }
  for (size_t p = cl.find("rustdesk://"); p != std::string::npos; p = cl.find("rustdesk://", p + 1)) {
    if (follows(p + 11, "@\"'/?")) return true;
  }
  return false;
}

ConnectProbe controllingConnectIn(const std::vector<sys::ProcessInfo>& all, std::string_view remote_id) {
  bool blind = false;
  for (const auto& p : bundleProcesses(all, false)) {
    if (!p.command_line) {
      blind = true;
      continue;
    }
    if (commandLineConnectsTo(*p.command_line, remote_id)) return {ConnectProbe::Answer::kFound, p.pid};
  }
  // A process of the copy whose command line could not be read may be the
  // session: only a list that shows every command line proves it gone.
  return {blind ? ConnectProbe::Answer::kUnknown : ConnectProbe::Answer::kNone, 0};
}

ConnectProbe probeControllingConnect(std::string_view remote_id) {
  if (BundleRoot().empty()) return {ConnectProbe::Answer::kNone, 0};
  const auto t0 = std::chrono::steady_clock::now();
  auto list = sys::ListProcesses();
  if (!list) return {};
  ConnectProbe r = controllingConnectIn(*list, remote_id);
  if (r.answer == ConnectProbe::Answer::kNone && std::chrono::steady_clock::now() - t0 > kProbeBudget) return {};
  return r;
}

int ControllingConnectPIDForRemote(std::string_view remote_id) {
  ConnectProbe r = probeControllingConnect(remote_id);
  return r.answer == ConnectProbe::Answer::kFound && r.pid > 0 ? r.pid : 0;
}

bool ControllingConnectRunning() {
  if (BundleRoot().empty()) return false;
  auto procs = sys::ListProcesses();
  if (!procs) return false;
  if (controllingConnectIn(*procs, "").answer == ConnectProbe::Answer::kFound) return true;
  // A session handed to the copy's open window has no --connect process.
  auto wins = sys::ListTopWindows();
  if (!wins) return false;
  std::set<int> ours;
  for (const auto& p : bundleProcesses(*procs, false)) ours.insert(p.pid);
  for (const auto& w : *wins) {
    if (w.visible && ours.contains(w.pid) && w.class_name == "RustdeskMultiWindow") return true;
  }
  return false;
}

base::Status Launch() {
  const Path exe = findExe();
  if (exe.empty()) return base::Fail("rustdesk not found");
  if (auto st = ensurePortableExtracted(); !st) agentlog::Warn("LaunchGUI ensurePortableExtracted: {}", st.error().text());
  agentlog::Info("LaunchGUI exe={} sandbox={}", base::PathU8(exe), base::PathU8(BundleRoot()));
  return launchVisibleRD(exe);
}

base::Status launchVisibleRD(const Path& exe) {
  if (base::TrimSpace(base::PathU8(exe)).empty()) return base::Fail("rustdesk not found");
  if (ControllingConnectRunning()) {
    agentlog::Warn("LaunchGUI: active --connect session(s) — not stopping Orvid RD (would drop remote)");
    return base::Fail("сначала закройте окна удалённых сессий Orvid RD");
  }
  // Refused before anything is stopped: the server would otherwise stay down
  // until the upkeep starts it again.
  if (sys::IsElevated()) {
    agentlog::Warn("LaunchGUI: {}", kElevatedNoArgsText);
    return base::Fail("окно Orvid RD не открывается из агента, запущенного от имени администратора");
  }
  if (ServerProcessRunning()) {
    // Stopping the server ends an engineer's session into this computer.
    if (InboundSessionLikelyActive()) {
      agentlog::Warn("LaunchGUI: inbound Accept/session active — not stopping Orvid RD (would drop remote)");
      return base::Fail("сначала завершите входящую сессию Orvid RD");
    }
    agentlog::Info("LaunchGUI: stopping headless Orvid RD so GUI can open");
    stopBundleUIProcesses();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return startRDVisible(exe, {});
}

}  // namespace orvid::rustdesk
