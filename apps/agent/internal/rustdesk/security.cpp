// The access policy of the copy (click-Accept with full access), the
// unattended password written into RustDesk.toml, and the security summary.
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/password.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"

namespace orvid::rustdesk {
namespace {

std::mutex g_unattended_mu;  // one password sync at a time

// The last password written into RustDesk.toml: its hash, the file's value
// just before, and whether no process of the copy ran at the write (only then
// is a later rewrite of the value the copy's save of this password).
std::mutex g_written_mu;
struct WrittenPassword {
  std::string hash, before;
  bool clean = false;
} g_written;

// The copy keeps one sealed value while its password is unchanged. A sealed
// value once seen to be the known password is noted beside the file (a hash
// of the seal and the password), so a later run knows it without writing
// the password again and restarting the copy.
base::Result<Path> SealNotePath() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  return *d / ".orvid_pw_seal";
}

std::string SealNote(std::string_view sealed, std::string_view pw) {
  return sys::Sha256Hex(std::string(sealed) + "\n" + std::string(pw));
}

bool SealNoted(std::string_view sealed, std::string_view pw) {
  auto p = SealNotePath();
  if (!p) return false;
  auto r = sys::ReadFile(*p);
  return r && base::TrimSpace(*r) == SealNote(sealed, pw);
}

void NoteSeal(std::string_view sealed, std::string_view pw) {
  if (SealNoted(sealed, pw)) return;
  auto p = SealNotePath();
  if (!p) return;
  if (auto st = sys::WriteFileInPlace(*p, SealNote(sealed, pw) + "\n", 0600); !st) {
    agentlog::Warn("password seal note: {}", st.error().text());
  }
}


std::string LowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

bool ServerRunsNow() {
  invalidateServerProcCache();
  return ServerProcessRunning();
}

// The name the click-Accept write waits under (PendingCopyChange).
constexpr char kClickWhat[] = "click-Accept settings";

void LogClickDone() {
  SecurityOptions o = ReadSecurityOptions();
  agentlog::Info("ApplyClickMode done approve={} verify={} host={}", o.approve, o.verify, readHostFromConfig());
}

}  // namespace

const std::map<std::string, std::string>& clickAcceptOptions() {
  static const std::map<std::string, std::string> m = {
      {"approve-mode", "click"},
      {"verification-method", "use-both-passwords"},
      {"allow-logon-screen-password", "Y"},
      {"access-mode", "full"},
      {"allow-remote-config-modification", "Y"},
      {"allow-remote-cm-modification", "Y"},
      {"enable-keyboard", "Y"},
      {"enable-clipboard", "Y"},
      {"enable-file-transfer", "Y"},
      {"enable-audio", "Y"},
      {"enable-camera", "Y"},
      {"enable-terminal", "Y"},
      {"enable-tunnel", "Y"},
      {"enable-remote-restart", "Y"},
      {"enable-record-session", "Y"},
      {"enable-block-input", "Y"},
  };
  return m;
}

base::Result<std::string> clickAcceptText(std::string_view text) {
  auto edited = tomlWithOptions(text, clickAcceptOptions());
  if (!edited) return edited;
  ServerConfig c = DefaultServerConfig();
  const std::string host = parseHostFromTOML(*edited);
  if (IsOurRendezvousHost(host)) {
    c.Host = host;
    // The relay that applyConfig wrote for our host stays: the platform may
    // name another relay than the default one.
    std::string relay = std::string(base::Trim(base::TrimSpace(tomlFirstValue(*edited, "relay-server")), "'\" \t"));
    c.Relay = relay.empty() ? relayFor(host) : relay;
  }
  const std::string key = parseKeyFromTOML(*edited);
  if (keyLooksValid(key)) c.Key = normalizeKey(key);
  return applyServerOptionsMode(*edited, c);
}

base::Status writeClickAcceptOptions() {
  clearRustDesk2ReadOnly();
  auto p = rustDesk2Path();
  if (!p) return std::unexpected(p.error());
  std::lock_guard lk(ConfigFilesLock());
  auto out = editedCopyText(*p, "the click-Accept settings", [](std::string_view t) { return clickAcceptText(t); });
  if (!out) return std::unexpected(out.error());
  return sys::WriteFileInPlace(*p, *out, 0600);
}

base::Status ApplyClickMode() {
  clearRustDesk2ReadOnly();
  auto p = rustDesk2Path();
  if (!p) return std::unexpected(p.error());
  bool same = false;
  {
    std::lock_guard lk(ConfigFilesLock());
    auto cur = readForEdit(*p);
    if (cur && cur->damaged.empty()) {
      auto next = clickAcceptText(cur->text);
      same = next && copyReadsSame(cur->text, *next);
    }
  }
  // The copy takes the options only at its start: written with it stopped.
  if (!same) {
    if (auto st = WriteWhileStopped(kClickWhat, [] { return writeClickAcceptOptions(); }); !st) {
      if (st.error().Is(kDeferred)) return base::Ok();
      return st;
    }
  }
  if (!ServerProcessRunning()) {
    if (auto st = EnsureServerRunning(); !st) agentlog::Warn("ApplyClickMode EnsureServerRunning: {}", st.error().text());
    SleepFor(timings().clickCold);
  }
  LogClickDone();
  return base::Ok();
}

std::string ClickModeWaits() {
  const std::string all = PendingCopyChange();
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find("; ", at), all.size());
    if (std::string_view(all).substr(at, end - at) == kClickWhat) {
      return "ждёт перезапуска Orvid RD" + PendingCopyChangeWhy();
    }
    at = end + 2;
  }
  return {};
}

base::Result<bool> EnsureInboundSecurityAdopt() {
  if (!isPortableImage(bundleExtractedExe())) return false;
  clearRustDesk2ReadOnly();
  SecurityOptions o = ReadSecurityOptions();
  const std::string a = LowerTrim(o.approve), v = LowerTrim(o.verify);
  if (a == "click" && v != "use-permanent-password") {
    if (accessModeFromToml() == "full") {
      if (ServerProcessRunning()) {
        agentlog::Info("EnsureInboundSecurityAdopt: already click+full verify={} server=up", v);
        return false;
      }
      agentlog::Info("EnsureInboundSecurityAdopt: click+full ok but --server stopped → EnsureServerRunning");
      if (auto st = EnsureServerRunning(); !st) {
        agentlog::Warn("EnsureInboundSecurityAdopt EnsureServerRunning: {}", st.error().text());
        return std::unexpected(st.error());
      }
      return true;
    }
    agentlog::Info("EnsureInboundSecurityAdopt: click ok but access-mode≠full → ApplyClickMode");
    if (auto st = ApplyClickMode(); !st) return std::unexpected(st.error());
    return true;
  }
  agentlog::Info("EnsureInboundSecurityAdopt: portable force click (was approve={} verify={})", a, v);
  if (auto st = ApplyClickMode(); !st) return std::unexpected(st.error());
  o = ReadSecurityOptions();
  if (LowerTrim(o.approve) != "click") {
    agentlog::Warn("EnsureInboundSecurityAdopt: still approve={} — retry ApplyClickMode", o.approve);
    (void)ApplyClickMode();
    o = ReadSecurityOptions();
  }
  agentlog::Info("EnsureInboundSecurityAdopt: now approve={} verify={}", o.approve, o.verify);
  return true;
}

base::Status TryRestoreUnattendedMode() {
  agentlog::Info("TryRestoreUnattendedMode: refused on portable — use click/Accept (or install RD later)");
  return ApplyClickMode();
}

std::string accessModeFromToml() {
  auto text = readServiceConfigTOML();
  if (!text) return {};
  auto m = parseOptionsSection(*text);
  auto it = m.find("access-mode");
  return it == m.end() ? std::string() : LowerTrim(it->second);
}

SecurityOptions ReadSecurityOptions() {
  auto text = readServiceConfigTOML();
  if (!text || text->empty()) return {};
  auto m = parseOptionsSection(*text);
  SecurityOptions o;
  if (auto it = m.find("approve-mode"); it != m.end()) o.approve = it->second;
  if (auto it = m.find("verification-method"); it != m.end()) o.verify = it->second;
  return o;
}

base::Status writeSandboxPermanentPassword(const std::string& password) {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto st = sys::CreateDirs(*dir, 0755); !st) return st;
  const Path p = *dir / "RustDesk.toml";
  const bool clean = !ServerRunsNow();
  std::lock_guard lk(ConfigFilesLock());
  std::optional<std::string> before;
  auto out = editedCopyText(p, "the password", [&](std::string_view t) -> base::Result<std::string> {
    if (!before) before = std::string(base::TrimSpace(tomlFirstValue(t, "password")));
    auto edited = tomlWithoutTopLevel(t, "salt");
    if (!edited) return edited;
    return tomlWithTopLevel(*edited, "password", password);
  });
  if (!out) return std::unexpected(out.error());
  auto st = sys::WriteFileInPlace(p, *out, 0600);
  noteOwnCopyWrite(p);
  std::lock_guard wl(g_written_mu);
  if (st) g_written = {sys::Sha256Hex(base::TrimSpace(password)), before.value_or(""), clean};
  return st;
}

bool PasswordInForce(const std::string& password) {
  const std::string pw(base::TrimSpace(password));
  if (pw.empty()) return false;
  const std::string now(base::TrimSpace(sandboxPasswordValue()));
  std::lock_guard lk(g_written_mu);
  // Not yet saved by the copy: it loads a plain value as it stands, unless a
  // server ran through our write of it and keeps the one it had in memory.
  if (now == pw) return !(g_written.hash == sys::Sha256Hex(pw) && !g_written.clean);
  if (!now.starts_with("00")) return false;
  // A write of this run decides; without one, the seal noted before.
  if (g_written.hash.empty()) return SealNoted(now, pw);
  // Once saved, the copy keeps the value only in its own sealed form ("00" +
  // base64, a fresh nonce each time), which no outside program can compare.
  // A sealed value that replaced the one before a clean write can only be
  // the copy's save of what was written; a server that ran through the write
  // puts back the old seal instead.
  const bool held = g_written.clean && g_written.hash == sys::Sha256Hex(pw) && now != g_written.before;
  if (held) NoteSeal(now, pw);
  return held;
}

void forgetWrittenPasswordForTesting() {
  std::lock_guard lk(g_written_mu);
  g_written = {};
}

PasswordSync SyncPermanentPassword(const Path& exe_in, const std::string& given, bool force) {
  std::lock_guard lk(g_unattended_mu);
  PasswordSync out;
  if (exe_in.empty() && findExe().empty()) {
    out.error = base::Error("rustdesk not found");
    return out;
  }
  // Stopping the copy would end an engineer's session or drop the prompt
  // the user is about to accept.
  if (!force && inboundSessionLikelyActiveUnlocked()) {
    agentlog::Info("SyncPermanentPassword deferred: inbound Accept/session active");
    out.error = base::Error::Kind(kDeferred, "password sync deferred: inbound session active");
    return out;
  }
  std::string pw(base::TrimSpace(given));
  if (pw.empty()) {
    auto g = genPassword(16);
    if (!g) {
      out.error = g.error();
      return out;
    }
    pw = *g;
  }
  const Timings& t = timings();
  for (int i = 0; i < 12; ++i) {
    stopBundleUIProcesses();
    if (!ServerRunsNow()) break;
    SleepFor(t.pwStopPoll);
  }
  if (ServerRunsNow()) agentlog::Warn("EnsureUnattended: bundle RD still running after kill — password may not apply");
  SleepFor(t.pwBeforeWrite);
  if (auto st = writeSandboxPermanentPassword(pw); !st) {
    out.error = base::Error::Wrap("write sandbox permanent password", st.error());
    return out;
  }
  agentlog::Info("wrote permanent password into Orvid RustDesk.toml (len={}) pw_fp={} salt cleared", pw.size(),
                 PasswordFingerprint(pw));
  if (auto st = RestartServerProcessSafe(true); !st) {
    agentlog::Warn("EnsureUnattended RestartServerProcessSafe: {}", st.error().text());
    (void)EnsureServerRunning();
  }
  SleepFor(t.pwAfterStart);
  if (!ServerRunsNow()) {
    (void)EnsureServerRunning();
    SleepFor(t.pwAfterStart);
  }
  if (sandboxPasswordValue().empty() && sandboxSaltValue().empty()) {
    agentlog::Warn("password empty after start — rewrite toml + restart");
    stopBundleUIProcesses();
    SleepFor(t.pwStopPoll);
    if (auto st = writeSandboxPermanentPassword(pw); !st) {
      out.error = base::Error::Wrap("rewrite sandbox password", st.error());
      return out;
    }
    (void)RestartServerProcessSafe(true);
    SleepFor(t.pwAfterStart);
  }
  out.password = pw;
  if (ServerRunsNow()) {
    const std::string val = sandboxPasswordValue();
    const std::string salt = sandboxSaltValue();
    if (val.empty() && salt.empty()) {
      auto dir = configDir();
      out.error = base::Error(fmt::format("permanent password not in RustDesk.toml ({})",
                                          dir ? base::PathU8(*dir) : std::string()));
      return out;
    }
    if (!PasswordInForce(pw)) {
      out.error = base::Error("permanent password not in force in the copy (the copy kept another one)");
      return out;
    }
    agentlog::Info("EnsureUnattended ok pw_fp={} toml_len={} salt={}", PasswordFingerprint(pw), val.size(),
                   !salt.empty());
    return out;
  }
  out.error = base::Error("Orvid RD --server did not start after password write");
  return out;
}

std::string PasswordFingerprint(std::string_view password) {
  std::string_view p = base::TrimSpace(password);
  if (p.empty()) return "empty";
  return sys::Sha256Hex(p).substr(0, 8);
}

SecuritySummary BuildSecurity(const std::string& password) {
  SecuritySummary s;
  s.AccessMode = accessModeFromToml();
  const Status st = DetectCached();
  s.PermanentKnown = !base::TrimSpace(password).empty();
  s.ConnectOK = st.ServiceOK || st.Ready || base::EqualFold(st.Status, "ready");
  s.Message = "Portable Orvid RD: «Принять» + полный доступ (access-mode=full)";
  if (!s.AccessMode.empty() && s.AccessMode != "full") {
    s.Message += " — сейчас " + s.AccessMode + ", агент допишет full";
  }
  return s;
}

}  // namespace orvid::rustdesk
