// The private copy on disk and its processes: folder layout, redirected
// profile, self-extraction, the server process and its keep-alive.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/winexec/winexec.h"

namespace orvid::rustdesk {
namespace {

std::mutex g_bundle_mu;

std::mutex g_proc_mu;  // process cache
bool g_proc_ans = false;
base::MonoTime g_proc_at{};
std::uint64_t g_proc_gen = 0;  // bumped by every invalidation
constexpr auto kProcCacheFor = std::chrono::seconds(15);

std::mutex g_fail_mu;  // start failures
base::MonoTime g_fail_at{};
int g_fail_rounds = 0;
constexpr auto kStartBackoff = std::chrono::seconds(10);
// Another RustDesk on this computer holds the program's machine-wide pipe:
// the copy's server ends within seconds of every start while it runs.
std::string g_conflict_path;  // g_fail_mu: its image; empty when none
bool g_conflict_logged = false;

// Stops made without the bundle lock; a start they overlap is not the copy's failure.
std::atomic<std::uint64_t> g_unlocked_stops{0};

// The copy's files turned up in the user's own RustDesk folders: the copy
// did not use the private root it was given.
std::mutex g_place_mu;
std::string g_misplaced;  // g_place_mu: the folder found; empty when none
std::set<std::string> g_pending;  // g_place_mu: the changes a session holds back
std::string g_pending_why;        // g_place_mu: what holds the latest back, for the user
// g_place_mu: the copy's files as the agent's own last write left them (their
// times): a file changed by the agent alone is no sign that the copy used it.
std::map<std::string, std::filesystem::file_time_type> g_own_writes;

// Set while the agent removes itself: nothing of the copy may start or be
// unpacked inside the folders being removed.
std::atomic<bool> g_held_for_removal{false};
constexpr const char* kHeldText = "Orvid RD held: the agent is being removed";

// Seams: how the copy's processes are listed for the other-RustDesk test
// and how one is ended.
std::mutex g_seam_mu;
std::function<base::Result<std::vector<sys::ProcessInfo>>()> g_lister;
std::function<void(const sys::ProcessInfo&)> g_ender;

base::Result<std::vector<sys::ProcessInfo>> ListForConflict() {
  std::function<base::Result<std::vector<sys::ProcessInfo>>()> fn;
  {
    std::lock_guard lk(g_seam_mu);
    fn = g_lister;
  }
  return fn ? fn() : sys::ListProcesses();
}

// The process runs from the copy's root, by its image or its command line.
bool IsCopyProcess(const sys::ProcessInfo& p, const std::string& root) {
  if (!p.image_path.empty() && base::WinHasPrefixFold(p.image_path, root)) return true;
  if (!p.command_line) return false;
  std::string_view cl = *p.command_line;
  if (cl.starts_with("\"")) cl.remove_prefix(1);
  return base::WinHasPrefixFold(cl.substr(0, std::min(cl.size(), cl.find(".exe") + 4)), root);
}

constexpr std::string_view kOtherSessionCopy = "Orvid RD этого пользователя в другом сеансе Windows";

bool IsDir(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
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
  // The program prints what it hands on (a forwarded connect prints its link,
  // the client's password in it): none of it may reach the agent's own
  // output. A capture sets its own handles.
  cmd.null_stdio = true;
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
  if (args.empty() && sys::IsElevated()) return base::Fail(kElevatedNoArgsText);
  auto p = sys::Start(rdCmdOpts(exe, false, args));
  if (!p) return std::unexpected(p.error());
  (void)p->Release();
  invalidateServerProcCache();
  return base::Ok();
}

// Ends a process of the copy found in the list through a handle opened on
// its image, so that an ID Windows gave to another process meanwhile is never hit.
void endListed(const sys::ProcessInfo& p) {
  {
    std::function<void(const sys::ProcessInfo&)> fn;
    {
      std::lock_guard lk(g_seam_mu);
      fn = g_ender;
    }
    if (fn) {
      fn(p);
      return;
    }
  }
  std::string image = p.image_path;
  if (image.empty() && p.command_line) {
    std::string_view cl = *p.command_line;
    if (cl.starts_with("\"")) cl.remove_prefix(1);
    image = std::string(cl.substr(0, std::min(cl.size(), cl.find(".exe") + 4)));
  }
  auto h = sys::OpenProcessWithImage(p.pid, base::U8Path(image));
  if (!h) return;
  if (h->Kill()) (void)h->Wait(std::chrono::seconds(3));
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
  // The setup starts the unpacked program with its own arguments and ends.
  // With none that would be the main window (and, from an elevated agent,
  // the program's service helper running as SYSTEM); --version only prints.
  const auto file_start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  auto proc = sys::Start(rdCmd(src, {std::string(kSetupHandOverArg)}));
  if (!proc) return base::FailWrap("start extract", proc.error());
  const Timings& t = timings();
  // A wait on a real process: real time, whatever clock the rest is on.
  const auto start = std::chrono::steady_clock::now();
  const Path meta = exe.parent_path() / "meta.toml";
  bool ended = false;
  // The setup writes meta.toml after its last file; its own end comes right
  // after it has started the unpacked program.
  while (std::chrono::steady_clock::now() - start < t.extractLimit) {
    if (ctx.Done()) {
      (void)proc->Kill();
      endUnpackedProcessesLocked();
      return std::unexpected(ctx.Err());
    }
    if (!ended) {
      auto w = proc->Wait(std::chrono::milliseconds(0));
      ended = w && *w;
    }
    // A meta.toml left by an earlier run of the same build says nothing of this one.
    std::error_code ec;
    const auto meta_at = std::filesystem::last_write_time(meta, ec);
    const bool stamped = !ec && meta_at >= file_start;
    if ((stamped || ended) && isPortableImage(exe)) break;
    if (ended) break;
    SleepFor(t.extractPoll);
  }
  if (!ended) {
    auto w = proc->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(t.extractPoll) * 4);
    ended = w && *w;
    if (!ended) (void)proc->Kill();
  }
  endUnpackedProcessesLocked();
  noteCopyPlacement(file_start);
  if (!isPortableImage(exe)) {
    if (ended) return base::Fail("portable extract: setup ended without the image under Orvid\\rustdesk");
    return base::Fail("portable extract timeout 20s (no librustdesk.dll under Orvid\\rustdesk)");
  }
  if (!sys::Exists(meta)) agentlog::Warn("Orvid RD portable image without meta.toml (setup ended={})", ended);
  agentlog::Info("Orvid RD portable image ready at {}", base::PathU8(exe));
  return base::Ok();
}

void endUnpackedProcessesLocked() {
  // Whatever the setup started runs outside its tree once it has ended: it
  // is found by its image.
  auto list = sys::ListProcesses();
  if (!list) return;
  const std::string image = base::PathU8(bundleExtractedExe());
  bool any = false;
  for (const auto& p : *list) {
    if (p.image_path.empty() || !base::EqualFold(p.image_path, image)) continue;
    endListed(p);
    any = true;
  }
  if (any) invalidateServerProcCache();
}

namespace {

// The user's own folders, where the program puts its files when Windows does
// not follow the variables the copy is started with.
Path UserLocalRustDesk() {
  auto v = sys::GetEnv("LOCALAPPDATA");
  return v && !base::TrimSpace(*v).empty() ? base::U8Path(base::TrimSpace(*v)) / "rustdesk" : Path();
}
Path UserRoamingConfig() {
  auto v = sys::GetEnv("APPDATA");
  return v && !base::TrimSpace(*v).empty() ? base::U8Path(base::TrimSpace(*v)) / "RustDesk" / "config" : Path();
}

void noteMisplaced(const Path& where) {
  std::lock_guard lk(g_place_mu);
  if (!g_misplaced.empty()) return;
  g_misplaced = base::PathU8(where);
  agentlog::Error("Orvid RD copy did not use its private folders: its files are in {} (the user's own RustDesk "
                  "folder); the copy is not started again",
                  g_misplaced);
}

}  // namespace

namespace {
bool ChangedSince(const Path& p, std::filesystem::file_time_type since) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  return !ec && t >= since;
}
}  // namespace

void noteOwnCopyWrite(const Path& p) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p, ec);
  std::lock_guard lk(g_place_mu);
  if (ec) g_own_writes.erase(base::PathU8(p));
  else g_own_writes[base::PathU8(p)] = t;
}

namespace {
// Changed since, and not only by the agent's own write.
bool CopyChangedSince(const Path& p, std::filesystem::file_time_type since) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p, ec);
  if (ec || t < since) return false;
  std::lock_guard lk(g_place_mu);
  auto it = g_own_writes.find(base::PathU8(p));
  return it == g_own_writes.end() || it->second != t;
}
}  // namespace

void noteCopyPlacement(std::filesystem::file_time_type since) {
  // The user's folder written by this start while ours was not: the copy
  // followed the known folders, not the redirect.
  const Path ours = bundleExtractedDir(), theirs = UserLocalRustDesk();
  if (!theirs.empty() && !ChangedSince(ours / "meta.toml", since) && ChangedSince(theirs / "meta.toml", since)) {
    noteMisplaced(theirs);
  }
  auto mine = configDir();
  const Path cfg = UserRoamingConfig();
  if (mine && !cfg.empty() && !CopyChangedSince(*mine / "RustDesk.toml", since) &&
      ChangedSince(cfg / "RustDesk.toml", since)) {
    noteMisplaced(cfg);
  }
}

std::string CopyBlocker() {
  {
    std::lock_guard lk(g_place_mu);
    if (!g_misplaced.empty()) {
      return "Orvid RD не использует свою папку: его файлы оказались в папке RustDesk пользователя (" + g_misplaced +
             "). Агент не запускает его, чтобы не менять личный RustDesk";
    }
  }
  std::lock_guard lk(g_fail_mu);
  if (!g_conflict_path.empty()) {
    return "На компьютере запущен другой RustDesk (" + g_conflict_path +
           "): пока он открыт, Orvid RD не может принимать подключения. Закройте его или остановите его службу";
  }
  return {};
}

// A RustDesk of another path among the running processes; empty when none.
// One whose image cannot be read (another user's, a service running as
// SYSTEM) may as well be another RustDesk on the machine-wide pipe.
std::string otherRustDeskRunning() {
  auto list = ListForConflict();
  if (!list) return {};
  const std::string root = base::PathU8(BundleRoot());
  std::string unreadable;
  const auto session = sys::CurrentSessionID();
  for (const auto& p : *list) {
    if (base::ToLower(p.name) != "rustdesk.exe") continue;
    // The copy of this user in another session (a second logon, a terminal
    // server) holds the same pipe: a server started here would close it.
    if (session && p.session_id && *p.session_id != *session && !root.empty() && IsCopyProcess(p, root)) {
      return fmt::format("{}, процесс {}", kOtherSessionCopy, p.pid);
    }
    if (p.image_path.empty()) {
      // The command line may still show the copy's own path.
      if (p.command_line && !root.empty()) {
        std::string_view cl = *p.command_line;
        if (cl.starts_with("\"")) cl.remove_prefix(1);
        if (base::WinHasPrefixFold(cl, root)) continue;
      }
      // Shown to the user inside the blocker's sentence.
      if (unreadable.empty()) unreadable = fmt::format("rustdesk.exe, процесс {} другого пользователя или службы", p.pid);
      continue;
    }
    if (!root.empty() && base::WinHasPrefixFold(p.image_path, root)) continue;
    return p.image_path;
  }
  return unreadable;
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
    // decision to the path. It holds the pipe all the same: the start of the
    // server takes it as another RustDesk (otherRustDeskRunning).
    if (session && p.session_id && *p.session_id != *session) continue;
    // Only this user's own root: another profile's copy is not ours to stop.
    if (IsCopyProcess(p, root)) out.push_back(p);
  }
  return out;
}

namespace {
// The codec probe the server starts beside itself ends by itself: left
// behind by a server that has ended, it is no server.
bool IsCodecProbe(const sys::ProcessInfo& p) {
  return p.command_line && base::Contains(base::ToLower(*p.command_line), "--check-hwcodec-config");
}

bool AnyServing(const std::vector<sys::ProcessInfo>& all) {
  for (const auto& p : bundleProcesses(all, false)) {
    if (!IsCodecProbe(p)) return true;
  }
  return false;
}
}  // namespace

std::optional<bool> serverProcessRunningUncached() {
  if (BundleRoot().empty()) return false;
  auto list = sys::ListProcesses();
  if (!list) return std::nullopt;
  return AnyServing(*list);
}

bool ServerProcessRunning() {
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(g_proc_mu);
    if (g_proc_at != base::MonoTime{} && base::MonoNow() - g_proc_at < kProcCacheFor) return g_proc_ans;
    gen = g_proc_gen;
  }
  const bool ans = serverProcessRunningUncached().value_or(false);
  std::lock_guard lk(g_proc_mu);
  // A start or stop meanwhile makes this listing stale: answer it, keep it not.
  if (gen == g_proc_gen) {
    g_proc_ans = ans;
    g_proc_at = base::MonoNow();
  }
  return ans;
}

void invalidateServerProcCache() {
  std::lock_guard lk(g_proc_mu);
  g_proc_at = {};
  ++g_proc_gen;
}

bool startAndStayUp(const Path& exe, const std::string& arg, std::chrono::nanoseconds d, int* exit_code) {
  auto proc = sys::Start(rdCmd(exe, {arg}));
  if (!proc) {
    agentlog::Warn("startRD {}: {}", arg, proc.error().text());
    return false;
  }
  auto ended = proc->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  if (ended && *ended) {
    // Seen alive by a detection meanwhile, it must not stay cached as running.
    invalidateServerProcCache();
    const int code = proc->ExitCode().value_or(0);
    if (exit_code) *exit_code = code;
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
  {
    std::lock_guard lk(g_place_mu);
    if (!g_misplaced.empty()) return base::Fail("Orvid RD copy uses the user's own RustDesk folder (not started)");
  }
  {
    // While the other RustDesk runs every start would end the same way.
    std::string held;
    {
      std::lock_guard lk(g_fail_mu);
      held = g_conflict_path;
    }
    if (!held.empty()) {
      if (!otherRustDeskRunning().empty()) {
        return base::Fail("Orvid RD --server not started: another RustDesk runs (" + held + ")");
      }
      std::lock_guard lk(g_fail_mu);
      g_conflict_path.clear();
      g_conflict_logged = false;
      agentlog::Info("Orvid RD: the other RustDesk has ended; starting the copy again");
    }
  }
  if (auto st = ensurePortableExtractedLocked(); !st) agentlog::Warn("ensurePortableExtracted: {}", st.error().text());
  auto listed = BundleRoot().empty() ? base::Result<std::vector<sys::ProcessInfo>>() : ListForConflict();
  // A failed query is no proof that nothing runs: starting now could put a
  // second server beside the first.
  if (!listed) return base::Fail("Orvid RD process query failed (server not started)");
  const std::optional<bool> running = AnyServing(*listed);
  const auto file_start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  if (!*running) {
    // The copy of this user in another session holds the pipe: a start here
    // would close its server and end itself, and that session's agent would
    // then do the same to this one's.
    if (std::string other = otherRustDeskRunning(); base::StartsWith(other, kOtherSessionCopy)) {
      std::lock_guard lk(g_fail_mu);
      g_conflict_path = other;
      if (!g_conflict_logged) {
        g_conflict_logged = true;
        agentlog::Error("Orvid RD --server not started: the copy runs in another Windows session of this user ({})",
                        other);
      }
      return base::Fail("Orvid RD --server not started: another RustDesk runs (" + other + ")");
    }
    {
      std::lock_guard lk(g_fail_mu);
      if (g_fail_at != base::MonoTime{} && base::MonoNow() - g_fail_at < kStartBackoff) {
        return base::Fail("Orvid RD --server backoff after recent fail (avoid crash storm)");
      }
    }
    const Path exe = findExe();
    if (exe.empty()) return base::Fail("rustdesk bundle not found");
    (void)ensureBundleDirs();
    const Timings& t = timings();
    const std::uint64_t stops = g_unlocked_stops.load();
    // A server that ends at once while another RustDesk runs lost the
    // machine-wide pipe to it: no retry, no repair of the image.
    int code = 0;
    const auto conflict = [&]() -> bool {
      // The program ends with -1 when the pipe is taken.
      if (code != -1 && code != 255) return false;
      const std::string other = otherRustDeskRunning();
      if (other.empty()) return false;
      std::lock_guard lk(g_fail_mu);
      g_conflict_path = other;
      g_fail_rounds = 0;
      if (!g_conflict_logged) {
        g_conflict_logged = true;
        agentlog::Error("Orvid RD --server ends at once: another RustDesk runs on this computer ({}) and holds the "
                        "program's pipe; not retrying while it runs",
                        other);
      }
      return true;
    };
    if (startAndStayUp(exe, "--server", t.stayUp, &code)) {
      agentlog::Info("Orvid RD inbound up (--server process, not Windows Service) exe={}", base::PathU8(exe));
    } else {
      if (conflict()) return base::Fail("Orvid RD --server ended: another RustDesk runs (" + otherRustDeskRunning() + ")");
      if (g_unlocked_stops.load() != stops) {
        return base::Fail("Orvid RD --server stopped by a stop meanwhile (not counted as a failed start)");
      }
      stopBundleUIProcessesLocked();
      SleepFor(t.retryPause);
      if (!startAndStayUp(exe, "--server", t.stayUp, &code)) {
        if (conflict()) return base::Fail("Orvid RD --server ended: another RustDesk runs");
        // Ended because the pipe is taken (by a process not even listed):
        // the image is not at fault, so it is not unpacked again.
        const bool pipe_taken = code == -1 || code == 255;
        int rounds = 0;
        {
          std::lock_guard lk(g_fail_mu);
          g_fail_at = base::MonoNow();
          // A stop without the lock ended this start: no round toward removing the image.
          rounds = g_unlocked_stops.load() != stops ? g_fail_rounds : ++g_fail_rounds;
        }
        // A copy that keeps failing to start is taken as damaged: the
        // extracted image is removed so the next pass unpacks it again.
        if (!pipe_taken && rounds >= 2 && exe == bundleExtractedExe() &&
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
  if (!*running) {
    noteCopyPlacement(file_start);
    std::lock_guard lk(g_place_mu);
    if (!g_misplaced.empty()) {
      stopBundleUIProcessesLocked();
      return base::Fail("Orvid RD copy uses the user's own RustDesk folder (stopped)");
    }
  }
  return base::Ok();
}

base::Status WriteWhileStopped(std::string_view what, const std::function<base::Status()>& write) {
  if (g_held_for_removal) return base::Fail(kHeldText);
  std::lock_guard lk(g_bundle_mu);
  return writeWhileStoppedLocked(what, write);
}

namespace {
base::Status Defer(std::string_view what, std::string_view why, std::string_view words) {
  {
    std::lock_guard pl(g_place_mu);
    g_pending.insert(std::string(what));
    g_pending_why = words;
  }
  agentlog::Info("Orvid RD {}: waiting for a restart ({})", what, why);
  return std::unexpected(base::Error::Kind(kDeferred, fmt::format("{} waits for a restart: {}", what, why)));
}

bool IsServerCommand(const sys::ProcessInfo& p) {
  return p.command_line && base::Contains(base::ToLower(*p.command_line), "--server");
}
}  // namespace

base::Status writeWhileStoppedLocked(std::string_view what, const std::function<base::Status()>& write) {
  if (g_held_for_removal) return base::Fail(kHeldText);
  auto list = sys::ListProcesses();
  if (!list) return base::Fail("Orvid RD process query failed (settings not written)");
  const auto ran = bundleProcesses(*list, false);
  bool server_ran = false;
  // A command line that could not be read may be the server's.
  for (const auto& p : ran) server_ran = server_ran || !p.command_line || IsServerCommand(p);
  if (!ran.empty()) {
    // The copy would keep its memory copy and save it over the change: it
    // is stopped first, unless an engineer is connected through it, or it
    // carries this computer's own sessions out.
    if (inboundSessionLikelyActiveUnlocked()) return Defer(what, "inbound session active", " после входящей сессии");
    if (ControllingConnectRunning()) return Defer(what, "outbound session open", " после подключения к клиенту");
    stopBundleUIProcessesLocked();
    bool stopped = false;
    for (int i = 0; i < 20; ++i) {
      auto r = serverProcessRunningUncached();
      if (r && !*r) {
        stopped = true;
        break;
      }
      SleepFor(timings().afterStop);
    }
    // Still running, it would save its memory over the change: nothing is written.
    if (!stopped) {
      agentlog::Warn("Orvid RD {}: the copy could not be stopped — not written", what);
      return Defer(what, "the copy could not be stopped", ": его не удалось остановить");
    }
  }
  auto st = write();
  if (st) {
    std::lock_guard pl(g_place_mu);
    g_pending.erase(std::string(what));
  }
  // What ran is started again, nothing more: an engineer's copy gets no server.
  if (server_ran) {
    if (auto up = ensureServerRunningLocked(); !up) agentlog::Warn("Orvid RD {}: restart: {}", what, up.error().text());
  }
  return st;
}

std::string PendingCopyChangeWhy() {
  std::lock_guard lk(g_place_mu);
  return g_pending.empty() ? std::string() : g_pending_why;
}

std::string PendingCopyChange() {
  std::lock_guard lk(g_place_mu);
  std::string out;
  for (const auto& w : g_pending) out += (out.empty() ? "" : "; ") + w;
  return out;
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
  if (!lk.owns_lock()) ++g_unlocked_stops;
  stopBundleUIProcessesLocked();
}

void stopBundleUIProcessesLocked() {
  if (BundleRoot().empty()) return;
  if (auto list = sys::ListProcesses()) {
    for (const auto& p : bundleProcesses(*list, true)) endListed(p);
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

namespace testing {
void SetProcessLister(std::function<base::Result<std::vector<sys::ProcessInfo>>()> fn) {
  std::lock_guard lk(g_seam_mu);
  g_lister = std::move(fn);
}
void SetProcessEnder(std::function<void(const sys::ProcessInfo&)> fn) {
  std::lock_guard lk(g_seam_mu);
  g_ender = std::move(fn);
}
}  // namespace testing

void ResetBundleStateForTesting() {
  g_held_for_removal = false;
  {
    std::lock_guard lk(g_seam_mu);
    g_lister = nullptr;
    g_ender = nullptr;
  }
  {
    std::lock_guard lk(g_proc_mu);
    g_proc_at = {};
  }
  {
    std::lock_guard lk(g_place_mu);
    g_misplaced.clear();
    g_pending.clear();
    g_pending_why.clear();
    g_own_writes.clear();
  }
  std::lock_guard lk(g_fail_mu);
  g_fail_at = {};
  g_fail_rounds = 0;
  g_conflict_path.clear();
  g_conflict_logged = false;
}

}  // namespace orvid::rustdesk
