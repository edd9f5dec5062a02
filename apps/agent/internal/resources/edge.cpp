/*
 * Finds Microsoft Edge, keeps a separate browser profile for each portal and opens the portal in a
 * window of that profile. LaunchEdgeProfile ties the parts together: it prepares the profile,
 * looks at the processes already using it, ends them if they would stand in the way, starts Edge
 * and waits for a new window to prove the start. Processes are tied to a profile by their command
 * line and windows to processes by pid. The window source and the time scale are the only shared
 * state and are guarded by one mutex.
 */
#include "internal/resources/edge.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/cmdline.h"
#include "internal/base/json_util.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/registry.h"
#include "internal/sys/shell.h"
#include "internal/sys/syserr.h"
#include "internal/sys/top_windows.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace reg = sys::registry;

namespace {

std::mutex g_mu;  // the window source and the time scale
// When empty, the windows of the system are listed.
std::function<std::vector<EdgeWindow>()> g_window_source;
double g_time_scale = 1.0;

// Applied to the waits of a launch; at a scale of 0.01 the ten-second window wait becomes 100 ms.
// The product is a floating-point duration and has to be cast back.
base::Duration Scaled(base::Duration d) {
  std::lock_guard lk(g_mu);
  return std::chrono::duration_cast<base::Duration>(d * g_time_scale);
}

// An error, such as a missing folder or denied access, counts as "no such file" instead of
// throwing.
bool IsRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool IsEdgeImage(std::string_view name) {
  // Natively the stand-in's image has no extension.
  return base::EqualFold(name, "msedge.exe") || base::EqualFold(name, "msedge");
}

// Goes through PATH in order and returns the first regular file; nothing is started to find out.
std::optional<std::string> FindOnPath(const std::string& program) {
  auto path = sys::GetEnv("PATH");
  if (!path) return std::nullopt;
#ifdef _WIN32
  const char sep = ';';
  const std::vector<std::string> names = {program + ".exe", program};
#else
  const char sep = ':';
  const std::vector<std::string> names = {program};
#endif
  for (const auto& dir : base::Split(*path, std::string(1, sep))) {
    std::string d(base::TrimSpace(base::Trim(dir, "\"")));
    // An empty entry would make the path relative and search the current folder, so it is skipped.
    if (d.empty()) continue;
    for (const auto& n : names) {
      auto p = base::U8Path(d) / n;
      if (IsRegularFile(p)) return base::PathU8(p);
    }
  }
  return std::nullopt;
}

// Lists places in order of preference: the usual folders, the same folders from the environment,
// then the registered application path. Nothing is checked here, so entries may repeat or not
// exist; FindEdge takes the first that is a file.
std::vector<std::string> EdgeCandidates() {
  std::vector<std::string> out = {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                                  "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"};
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto v = sys::GetEnv(var);
    if (v && !base::TrimSpace(*v).empty()) out.push_back(base::PathU8(base::U8Path(*v) / "Microsoft" / "Edge" / "Application" / "msedge.exe"));
  }
  for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser}) {
    auto v = reg::GetDefault(reg::Key{hive, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe"});
    // The registered path may be wrapped in quotes, which are not part of the file name.
    if (v && !base::TrimSpace(*v).empty()) out.push_back(std::string(base::Trim(base::TrimSpace(*v), "\"")));
  }
  return out;
}

// Returns an empty list when the windows cannot be listed.
std::vector<EdgeWindow> SystemEdgeWindows() {
  std::vector<EdgeWindow> out;
  auto list = sys::ListTopWindows();
  if (!list) return out;
  for (const auto& w : *list) {
    if (!w.visible || w.pid == 0) continue;
    // Other Chromium-based programs use this window class too, so a match says nothing about Edge
    // or the profile until the pid is compared with the profile's processes.
    if (w.class_name.size() < 16 || !w.class_name.starts_with("Chrome_WidgetWin")) continue;
    out.push_back({w.handle, w.pid});
  }
  return out;
}

void Log(const EdgeLogFn& fn, const std::string& line) {
  if (fn) fn(line);
}

// Starts the program directly and turns to the shell only if that fails. When both fail, the error
// carries both reasons.
base::Status SpawnEdge(const std::string& edgePath, const std::vector<std::string>& args) {
  sys::Command cmd;
  cmd.program = edgePath;
  cmd.args = args;
  auto proc = sys::Start(cmd);
  if (proc) {
    (void)proc->Release();
    return base::Ok();
  }
  sys::ShellRequest req;
  req.verb = "open";
  req.file = edgePath;
  // The shell takes one parameter string, so the arguments are quoted and joined, while the direct
  // start above gets them as a list.
  req.parameters = base::BuildWindowsCommandLine(args);
  req.show = 1;
  const int code = sys::ShellRunCode(req);
  // ShellExecute reports success with a value above 32; lower values are error codes.
  if (code > 32) return base::Ok();
  return base::Fail(fmt::format("Start: {}; ShellExecute={} ({})", proc.error().text(), code,
                                sys::SystemErrorText(sys::ShellCodeLastError(code))));
}

// A process that cannot be ended is passed over, and the launch goes on.
void TerminatePIDs(const std::vector<int>& pids) {
  for (int pid : pids) (void)sys::KillProcess(pid, std::chrono::seconds(3));
}

// A new visible Edge window (not among before) of a process whose command
// line names the profile; 0 at the deadline.
int WaitForProfileWindow(const std::string& profileDir, const std::set<std::uintptr_t>& before, base::Duration timeout) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<EdgeWindow> fresh;
    for (const auto& w : visibleEdgeWindows()) {
      if (!before.contains(w.handle)) fresh.push_back(w);
    }
    // The process list is read only when there is a new window to match, and read again on each
    // round because the new process may have appeared meanwhile.
    if (!fresh.empty()) {
      const auto procs = profileEdgePIDs(profileDir);
      for (const auto& w : fresh) {
        if (procs.contains(w.pid)) return w.pid;
      }
    }
    // Checked after the search, so even a timeout of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(Scaled(300ms));
  }
}

}  // namespace

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetEdgeWindowSource(std::function<std::vector<EdgeWindow>()> source) {
  std::lock_guard lk(g_mu);
  g_window_source = std::move(source);
}
// Scales the launch waits for tests; 1.0 is real time.
void SetEdgeTimeScale(double scale) {
  std::lock_guard lk(g_mu);
  g_time_scale = scale;
}
}  // namespace testing
#endif

// Takes the major version from a path such as \Application\120.0.1\msedge.exe, which gives 120.
// Otherwise it reads the entries beside the program and returns the highest leading number, or 0
// when there is none.
int edgeMajorNear(const std::string& path) {
  static const std::regex kVersioned(R"(\\Application\\(\d+)\.)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(path, m, kVersioned)) {
    try {
      // A number too large for int throws; the folder search below then decides.
      return std::stoi(m[1].str());
    } catch (...) {
    }
  }
  const auto dir = base::U8Path(path).parent_path();
  int best = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = base::PathU8(it->path().filename());
    const auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string head = name.substr(0, dot);
    // Nine digits fit into an int, so stoi cannot overflow here. Names like "msedge.exe" are
    // dropped because the part before the dot is not a number.
    if (!std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; }) || head.size() > 9) continue;
    // Compared as numbers, so 120 wins over 99, which text order would reverse.
    best = std::max(best, std::stoi(head));
  }
  return best;
}

base::Result<EdgeLocation> FindEdge() {
  for (const auto& c : EdgeCandidates()) {
    if (IsRegularFile(base::U8Path(c))) return EdgeLocation{c, edgeMajorNear(c)};
  }
  // PATH comes last, after every known installation place has failed.
  if (auto p = FindOnPath("msedge")) return EdgeLocation{*p, edgeMajorNear(*p)};
  return base::Fail("msedge.exe not found");
}

// Returns the profile's folder and creates it when needed, with access for its owner only.
base::Result<std::filesystem::path> ProfileDir(const std::string& name) {
  // The name must be a single folder name. Separators and ".." are refused, so the result stays
  // inside edge-profiles.
  if (name.empty() || base::Contains(name, "/") || base::Contains(name, "\\") || base::Contains(name, ".."))
    return base::Fail("bad profile name " + base::Quote(name));
  auto base_dir = sys::KnownFolderPath(sys::KnownFolder::LocalAppData);
  if (!base_dir) base_dir = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  if (!base_dir) return std::unexpected(base_dir.error());
  auto dir = *base_dir / "Orvid" / "edge-profiles" / name;
  if (auto st = sys::CreateDirs(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

// Writes the first "Local State" of a new profile so that Edge starts without its welcome page and
// shows the given name. It has to run before the first start.
base::Status ensureManagedProfilePrefs(const std::filesystem::path& profileDir, const std::string& displayName) {
  if (auto st = sys::CreateDirs(profileDir, 0700); !st) return st;
  const auto file = profileDir / "Local State";
  // An existing file belongs to Edge, which keeps its own settings there, so it is left untouched.
  if (sys::Exists(file)) return base::Ok();
  std::string name(base::TrimSpace(displayName));
  if (name.empty()) name = "Orvid";
  nlohmann::json j;
  j["browser"]["has_seen_welcome_page"] = true;
  j["profile"]["info_cache"]["Default"]["name"] = name;
  j["profile"]["info_cache"]["Default"]["is_using_default_name"] = false;
  j["profile"]["last_used"] = "Default";
  return sys::WriteFileAtomic(file, base::DumpJSON(j, 2), 0600);
}

// The profile folder in the first argument is also what cmdlineNamesProfile later searches for, so
// both sides depend on it being passed in full. The address comes last.
std::vector<std::string> edgeArgs(const std::string& profileDir, const std::string& portalURL) {
  return {"--user-data-dir=" + profileDir,           "--no-first-run", "--no-default-browser-check",
          "--disable-features=msEdgeAccountConsistency", "--new-window",   portalURL};
}

// Makes paths comparable regardless of letter case and slash direction.
std::string normPath(std::string_view p) { return base::ReplaceAll(base::ToLower(p), "\\", "/"); }

// True when the folder appears in the command line as a complete name. For C:\p\one, the text
// C:\p\one2 does not match because '2' follows, while a quote, a blank, a slash or the end of the
// line does.
bool cmdlineNamesProfile(std::string_view cmdline, std::string_view profileDir) {
  std::string dir = normPath(profileDir);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // An empty name would be found in every command line.
  if (dir.empty()) return false;
  const std::string cl = normPath(cmdline);
  // A longer name may come before the right one, so the search goes on after a failed match.
  for (size_t at = cl.find(dir); at != std::string::npos; at = cl.find(dir, at + 1)) {
    const size_t end = at + dir.size();
    if (end == cl.size()) return true;
    const char c = cl[end];
    if (c == '"' || c == ' ' || c == '/' || c == '\t') return true;
  }
  return false;
}

// Maps the pid of each Edge process using the profile to its command line. Processes whose command
// line cannot be read are left out, and a failed listing gives an empty map.
std::map<int, std::string> profileEdgePIDs(const std::string& profileDir) {
  std::map<int, std::string> out;
  auto list = sys::ListProcesses();
  if (!list) return out;
  for (const auto& p : *list) {
    if (!IsEdgeImage(p.name) || !p.command_line || p.command_line->empty()) continue;
    if (cmdlineNamesProfile(*p.command_line, profileDir)) out[p.pid] = *p.command_line;
  }
  return out;
}

std::vector<int> sortedPIDs(const std::map<int, std::string>& procs) {
  std::vector<int> out;
  for (const auto& [pid, _] : procs) out.push_back(pid);
  return out;  // a map is ordered already
}

// For pids 12 and 40 the result is "[12 40]".
std::string formatPIDs(const std::vector<int>& pids) {
  std::vector<std::string> parts;
  for (int p : pids) parts.push_back(std::to_string(p));
  return "[" + base::Join(parts, " ") + "]";
}

std::vector<EdgeWindow> visibleEdgeWindows() {
  std::function<std::vector<EdgeWindow>()> source;
  {
    std::lock_guard lk(g_mu);
    // The source is copied under the lock and called after it is released; the mutex is not
    // recursive, so a source that set the time scale would otherwise block itself.
    source = g_window_source;
  }
  return source ? source() : SystemEdgeWindows();
}

std::set<int> visibleWindowPIDs() {
  std::set<int> out;
  for (const auto& w : visibleEdgeWindows()) out.insert(w.pid);
  return out;
}

// Succeeds only when a new window of the profile has been seen. Empty arguments are refused before
// anything is touched, and a failure to prepare the preferences does not stop the launch.
base::Status LaunchEdgeProfile(const std::string& edgePath, const std::string& profileDir, const std::string& portalURL,
                               const std::string& displayName, const EdgeLogFn& logFn) {
  if (base::TrimSpace(edgePath).empty()) return base::Fail("empty edge path");
  if (base::TrimSpace(profileDir).empty()) return base::Fail("empty profile dir");
  const std::string url(base::TrimSpace(portalURL));
  if (url.empty()) return base::Fail("empty portal URL");

  (void)ensureManagedProfilePrefs(base::U8Path(profileDir), displayName);

  // Three cases follow: a process with a debugging port ends all of them, a profile without any
  // visible window is ended as stale, and one visible window is enough to leave everything
  // running.
  const auto procs = profileEdgePIDs(profileDir);
  if (!procs.empty()) {
    const auto visible = visibleWindowPIDs();
    bool debugging = false;
    std::vector<int> all, windowless;
    for (const auto& [pid, cl] : procs) {
      all.push_back(pid);
      debugging = debugging || base::Contains(cl, "--remote-debugging-port");
      // One process may own the window while others of the same profile have none, so these are
      // only counted here and ended only if no process has a window.
      if (!visible.contains(pid)) windowless.push_back(pid);
    }
    if (debugging) {
      Log(logFn, "edge had --remote-debugging-port → kill profile (IE mode blocked by CDP)");
      TerminatePIDs(all);
      // The pause gives the ended processes time to go; an Edge still holding the profile would
      // take over the new start.
      std::this_thread::sleep_for(Scaled(1200ms));
    } else if (windowless.size() == all.size()) {
      Log(logFn, "edge stale pids=" + formatPIDs(windowless) + " (headless) → kill before launch");
      TerminatePIDs(windowless);
      std::this_thread::sleep_for(Scaled(1200ms));
    } else {
      Log(logFn, "edge existing visible pids=" + formatPIDs(sortedPIDs(procs)) + " → new window via handoff");
    }
  }

  // Taken after any kill and right before the start. Handles are kept instead of pids because a
  // running Edge opens the new window in its old process, whose pid is already known.
  std::set<std::uintptr_t> before;
  for (const auto& w : visibleEdgeWindows()) before.insert(w.handle);
  if (auto st = SpawnEdge(edgePath, edgeArgs(profileDir, url)); !st) return st;

  // A successful start is no proof, since the started process may hand the address over and exit.
  // Only a window counts.
  if (int pid = WaitForProfileWindow(profileDir, before, Scaled(10s)); pid != 0) {
    Log(logFn, fmt::format("window ok pid={} (без CDP — IE mode разрешён)", pid));
    return base::Ok();
  }
  Log(logFn, "no window signal — оставляем как есть, без перезапуска");
  // Edge is left as it is, and the message names the profile folder so that the user can close the
  // windows and try again.
  return base::Fail(fmt::format("окно Edge профиля не появилось ({}) — закройте лишние msedge и снова «Открыть»",
                                base::PathU8(base::U8Path(profileDir).filename())));
}

}  // namespace orvid::resources
