// The private copy on disk and its processes: folder layout, redirected
// profile, self-extraction, the server process and its keep-alive.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/files.h"
#include "internal/winexec/winexec.h"

namespace orvid::rustdesk {
namespace {

std::mutex g_bundle_mu;

std::mutex g_proc_mu;  // process cache
bool g_proc_ans = false;
base::WallTime g_proc_at{};
std::uint64_t g_proc_gen = 0;  // bumped by every invalidation
constexpr auto kProcCacheFor = std::chrono::seconds(15);

std::mutex g_fail_mu;  // start failures
base::WallTime g_fail_at{};
int g_fail_rounds = 0;
constexpr auto kStartBackoff = std::chrono::seconds(10);

// Set while the agent removes itself: nothing of the copy may start or be
// unpacked inside the folders being removed.
std::atomic<bool> g_held_for_removal{false};
constexpr const char* kHeldText = "Orvid RD held: the agent is being removed";

bool IsDir(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

std::uint64_t SizeOr0(const Path& p) {
  auto s = sys::FileSize(p);
  return s ? *s : 0;
}


}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

std::mutex& BundleLock() { return g_bundle_mu; }

Path BundleRoot() {
  auto v = sys::GetEnv("LOCALAPPDATA");
  if (!v || base::TrimSpace(*v).empty()) return {};
  return base::U8Path(base::TrimSpace(*v)) / "Orvid" / "rustdesk";
}

Path bundleSetupPath() {
  Path r = BundleRoot();
  return r.empty() ? Path() : r / "rustdesk-setup.exe";
}
Path bundleAltExePath() {
  Path r = BundleRoot();
  return r.empty() ? Path() : r / "rustdesk.exe";
}
Path bundleExtractedDir() {
  Path r = BundleRoot();
  return r.empty() ? Path() : r / "AppData" / "Local" / "rustdesk";
}
Path bundleExtractedExe() {
  Path d = bundleExtractedDir();
  return d.empty() ? Path() : d / "rustdesk.exe";
}

bool isPortableImage(const Path& exe) {
  if (exe.empty() || !sys::Exists(exe)) return false;
  auto n = sys::FileSize(exe.parent_path() / "librustdesk.dll");
  return n && *n > 1000;
}

std::vector<Path> BundleExeCandidates() {
  Path r = BundleRoot();
  if (r.empty()) return {};
  return {r / "AppData" / "Local" / "rustdesk" / "rustdesk.exe", r / "AppData" / "Local" / "RustDesk" / "rustdesk.exe",
          r / "rustdesk.exe", r / "rustdesk-setup.exe"};
}

Path findExe() {
  for (const auto& c : BundleExeCandidates()) {
    if (sys::Exists(c) && !IsDir(c) && isPortableImage(c)) return c;
  }
  return {};
}

base::Status ensureBundleDirs() {
  Path r = BundleRoot();
  if (r.empty()) return base::Fail("LOCALAPPDATA empty");
  for (const Path& p : {r, r / "AppData" / "Roaming", r / "AppData" / "Local", r / "Documents",
                        r / "AppData" / "Roaming" / "RustDesk" / "config"}) {
    if (auto st = sys::CreateDirs(p, 0755); !st) return st;
  }
  return base::Ok();
}

sys::EnvList bundleEnv() {
  const Path r = BundleRoot();
  const std::string root = base::PathU8(r);
  sys::EnvList out;
  for (auto& [name, value] : sys::Environment()) {
    if (name.empty()) continue;
    const std::string up = base::ToUpper(name);
    if (up == "USERPROFILE" || up == "HOME" || up == "APPDATA" || up == "LOCALAPPDATA" || up == "HOMEDRIVE" ||
        up == "HOMEPATH") {
      continue;
    }
    out.emplace_back(name, value);
  }
  out.emplace_back("USERPROFILE", root);
  out.emplace_back("HOME", root);
  out.emplace_back("APPDATA", base::PathU8(r / "AppData" / "Roaming"));
  out.emplace_back("LOCALAPPDATA", base::PathU8(r / "AppData" / "Local"));
  std::string vol(base::WinVolume(root));
  if (!vol.empty()) {
    std::string rest = root.substr(vol.size());
    out.emplace_back("HOMEDRIVE", vol);
    out.emplace_back("HOMEPATH", rest.empty() ? std::string("\\") : rest);
  }
  return out;
}

sys::Command rdCmdOpts(const Path& exe, bool hidden, const std::vector<std::string>& args) {
  sys::Command cmd;
  cmd.program = base::PathU8(exe);
  cmd.args = args;
  const Path r = BundleRoot();
  if (!r.empty()) {
    cmd.env = bundleEnv();
    cmd.workdir = isPortableImage(exe) ? exe.parent_path() : r;
  }
  if (hidden) winexec::Hide(cmd);
  return cmd;
}

base::Status startRDVisible(const Path& exe, const std::vector<std::string>& args) {
  if (g_held_for_removal) return base::Fail(kHeldText);
  auto p = sys::Start(rdCmdOpts(exe, false, args));
  if (!p) return std::unexpected(p.error());
  (void)p->Release();
  invalidateServerProcCache();
  return base::Ok();
}

void killExtractTree(int pid) {
  if (pid < 1) return;
  // The tree kill walks the process list; a hung list must not hold the
  // bundle lock for long.
  base::Signal done;
  base::Go("rd-kill-tree", [pid, done] {
    (void)sys::KillTree(pid);
    done.Close();
  });
  (void)done.Wait(std::chrono::seconds(3));
}

base::Status ensurePortableExtracted(const base::Context& ctx) {
  std::lock_guard lk(g_bundle_mu);
  return ensurePortableExtractedLocked(ctx);
}

base::Status ensurePortableExtractedLocked(const base::Context& ctx) {
  if (g_held_for_removal) return base::Fail(kHeldText);
  const Path exe = bundleExtractedExe();
  if (isPortableImage(exe)) return base::Ok();
  Path src;
  if (sys::Exists(bundleSetupPath())) src = bundleSetupPath();
  else if (sys::Exists(bundleAltExePath())) src = bundleAltExePath();
  else return base::Fail("no rustdesk setup in bundle");
  (void)ensureBundleDirs();
  if (ctx.Done()) return std::unexpected(ctx.Err());
  agentlog::Info("Orvid RD extracting portable image from {} (self-extract, no silent flags)", base::PathU8(src));
  auto proc = sys::Start(rdCmd(src, {}));
  if (!proc) return base::FailWrap("start extract", proc.error());
  const int pid = proc->pid();
  (void)proc->Release();
  const Timings& t = timings();
  const auto start = std::chrono::steady_clock::now();
  // The image counts once both files keep their size for a while: a setup
  // still writing the library must not count as done.
  std::uint64_t last_exe = 0, last_dll = 0;
  auto stable_since = std::chrono::steady_clock::time_point{};
  const auto settle = std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() - start < t.extractLimit) {
    if (ctx.Done()) {
      killExtractTree(pid);
      return std::unexpected(ctx.Err());
    }
    if (isPortableImage(exe)) {
      const std::uint64_t se = SizeOr0(exe), sd = SizeOr0(exe.parent_path() / "librustdesk.dll");
      const auto now = std::chrono::steady_clock::now();
      if (se != last_exe || sd != last_dll || stable_since == decltype(stable_since){}) {
        last_exe = se;
        last_dll = sd;
        stable_since = now;
      } else if (now - stable_since >= settle) {
        killExtractTree(pid);
        agentlog::Info("Orvid RD portable image ready at {}", base::PathU8(exe));
        return base::Ok();
      }
    } else {
      stable_since = {};
    }
    SleepFor(t.extractPoll);
  }
  killExtractTree(pid);
  if (!isPortableImage(exe)) return base::Fail("portable extract timeout 20s (no librustdesk.dll under Orvid\\rustdesk)");
  return base::Ok();
}

bool PersonalRustDeskInstalled() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto v = sys::GetEnv(var);
    if (!v || v->empty()) continue;
    if (sys::Exists(base::U8Path(*v) / "RustDesk" / "rustdesk.exe")) return true;
  }
  return false;
}

// --- processes -----------------------------------------------------------------

std::vector<sys::ProcessInfo> bundleProcesses(const std::vector<sys::ProcessInfo>& all, bool with_setup) {
  const Path r = BundleRoot();
  std::vector<sys::ProcessInfo> out;
  if (r.empty()) return out;
  const std::string root = base::PathU8(r);
  const auto session = sys::CurrentSessionID();
  for (const auto& p : all) {
    const std::string name = base::ToLower(p.name);
    if (name != "rustdesk.exe" && !(with_setup && name == "rustdesk-setup.exe")) continue;
    // A copy in another session (the same user logged on twice, a terminal
    // server) is not ours to count or stop; an unreadable session leaves the
    // decision to the path.
    if (session && p.session_id && *p.session_id != *session) continue;
    // Only this user's own root: another profile's copy is not ours to stop.
    bool ours = !p.image_path.empty() && base::WinHasPrefixFold(p.image_path, root);
    if (!ours && p.command_line) {
      std::string_view cl = *p.command_line;
      if (cl.starts_with("\"")) cl.remove_prefix(1);
      ours = base::WinHasPrefixFold(cl.substr(0, std::min(cl.size(), cl.find(".exe") + 4)), root);
    }
    if (ours) out.push_back(p);
  }
  return out;
}

std::optional<bool> serverProcessRunningUncached() {
  if (BundleRoot().empty()) return false;
  auto list = sys::ListProcesses();
  if (!list) return std::nullopt;
  return !bundleProcesses(*list, false).empty();
}

bool ServerProcessRunning() {
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(g_proc_mu);
    if (g_proc_at != base::WallTime{} && base::Now() - g_proc_at < kProcCacheFor) return g_proc_ans;
    gen = g_proc_gen;
  }
  const bool ans = serverProcessRunningUncached().value_or(false);
  std::lock_guard lk(g_proc_mu);
  // A start or stop meanwhile makes this listing stale: answer it, keep it not.
  if (gen == g_proc_gen) {
    g_proc_ans = ans;
    g_proc_at = base::Now();
  }
  return ans;
}

void invalidateServerProcCache() {
  std::lock_guard lk(g_proc_mu);
  g_proc_at = {};
  ++g_proc_gen;
}

bool startAndStayUp(const Path& exe, const std::string& arg, std::chrono::nanoseconds d) {
  auto proc = sys::Start(rdCmd(exe, {arg}));
  if (!proc) {
    agentlog::Warn("startRD {}: {}", arg, proc.error().text());
    return false;
  }
  auto ended = proc->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  if (ended && *ended) {
    // Seen alive by a detection meanwhile, it must not stay cached as running.
    invalidateServerProcCache();
    const int code = proc->ExitCode().value_or(-1);
    agentlog::Warn("Orvid RD {} exited early: exit status {}", arg, code);
    return false;
  }
  return true;  // left running; the handle's end reaps it later
}

base::Status EnsureServerRunning() {
  std::lock_guard lk(g_bundle_mu);
  return ensureServerRunningLocked();
}

void HoldForRemoval(bool on) { g_held_for_removal = on; }

bool HeldForRemoval() { return g_held_for_removal; }

base::Status ensureServerRunningLocked() {
  if (g_held_for_removal) return base::Fail(kHeldText);
  if (auto st = ensurePortableExtractedLocked(); !st) agentlog::Warn("ensurePortableExtracted: {}", st.error().text());
  auto running = serverProcessRunningUncached();
  // A failed query is no proof that nothing runs: starting now could put a
  // second server beside the first.
  if (!running) return base::Fail("Orvid RD process query failed (server not started)");
  if (!*running) {
    {
      std::lock_guard lk(g_fail_mu);
      if (g_fail_at != base::WallTime{} && base::Now() - g_fail_at < kStartBackoff) {
        return base::Fail("Orvid RD --server backoff after recent fail (avoid crash storm)");
      }
    }
    const Path exe = findExe();
    if (exe.empty()) return base::Fail("rustdesk bundle not found");
    (void)ensureBundleDirs();
    const Timings& t = timings();
    if (startAndStayUp(exe, "--server", t.stayUp)) {
      agentlog::Info("Orvid RD inbound up (--server process, not Windows Service) exe={}", base::PathU8(exe));
    } else {
      stopBundleUIProcessesLocked();
      SleepFor(t.retryPause);
      if (!startAndStayUp(exe, "--server", t.stayUp)) {
        int rounds = 0;
        {
          std::lock_guard lk(g_fail_mu);
          g_fail_at = base::Now();
          rounds = ++g_fail_rounds;
        }
        // A copy that keeps failing to start is taken as damaged: the
        // extracted image is removed so the next pass unpacks it again.
        if (rounds >= 2 && exe == bundleExtractedExe() &&
            (sys::Exists(bundleSetupPath()) || sys::Exists(bundleAltExePath()))) {
          agentlog::Warn("Orvid RD --server failed {} rounds — removing extracted image for a fresh extract", rounds);
          (void)sys::Remove(exe.parent_path() / "librustdesk.dll");
          (void)sys::Remove(exe);
          std::lock_guard lk(g_fail_mu);
          g_fail_rounds = 0;
        }
        return base::Fail(fmt::format("Orvid RD --server did not stay running (exe={})", base::PathU8(exe)));
      }
      agentlog::Info("Orvid RD inbound up after --server retry exe={}", base::PathU8(exe));
    }
  }
  {
    std::lock_guard lk(g_fail_mu);
    g_fail_rounds = 0;
  }
  invalidateServerProcCache();
  return base::Ok();
}

base::Status RestartServerProcessSafe(bool force) {
  if (!force && inboundSessionLikelyActiveUnlocked()) {
    agentlog::Info("RestartServerProcess deferred: inbound Accept/session active");
    return base::Ok();
  }
  std::lock_guard lk(g_bundle_mu);
  stopBundleUIProcessesLocked();
  SleepFor(timings().retryPause);
  return ensureServerRunningLocked();
}

void stopBundleUIProcesses() {
  // The quit must not wait behind a long setup step that holds the lock:
  // after a bounded wait the copy's processes are ended without it.
  std::unique_lock lk(g_bundle_mu, std::defer_lock);
  for (int i = 0; i < 40 && !lk.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopBundleUIProcessesLocked();
}

void stopBundleUIProcessesLocked() {
  if (BundleRoot().empty()) return;
  if (auto list = sys::ListProcesses()) {
    for (const auto& p : bundleProcesses(*list, true)) killExtractTree(p.pid);
  }
  invalidateServerProcCache();
}

bool BundleProfileOK() {
  auto text = readServiceConfigTOML();
  if (!text) return false;
  return IsOurRendezvousHost(parseHostFromTOML(*text)) && keyLooksValid(parseKeyFromTOML(*text));
}

base::Result<std::string> runWithTimeout(sys::Command cmd, std::chrono::nanoseconds limit) {
  winexec::Hide(cmd);
  auto r = sys::RunCapture(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return base::FailKind(std::string(base::kTimeout), "timeout");
  if (r->exit_code != 0) return base::Fail(fmt::format("exit status {}", r->exit_code));
  return r->output;
}

void ResetBundleStateForTesting() {
  g_held_for_removal = false;
  {
    std::lock_guard lk(g_proc_mu);
    g_proc_at = {};
  }
  std::lock_guard lk(g_fail_mu);
  g_fail_at = {};
  g_fail_rounds = 0;
}

}  // namespace orvid::rustdesk
