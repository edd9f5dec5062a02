/*
 * Holds the one table of replaceable calls through which the installation code reaches services,
 * processes and files. RealSeams fills it with the real functions, and seams() hands out the table
 * in force, built on first use. In test builds ScopedSeams swaps in another table and puts the
 * earlier one back when it ends. The machine policies are kept apart, under their own mutex,
 * because they are wired at run time by SetMachinePolicies.
 */
#include "internal/install/seams.h"

#include <mutex>
#include <thread>

#include "internal/elevate/elevate.h"
#include "internal/install/paths.h"
#include "internal/singleinstance/singleinstance.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/file_version.h"
#include "internal/sys/files.h"
#include "internal/sys/messagebox.h"
#include "internal/sys/process.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"
#include "internal/base/utf.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::install {

namespace {
std::mutex g_policies_mu;
std::function<base::Status()> g_policies;  // guarded by g_policies_mu
}  // namespace

// The last call wins, also for tables built earlier, because applyMachinePolicies looks the
// function up at each call. Passing nullptr takes the wiring away.
void SetMachinePolicies(std::function<base::Status()> apply) {
  std::lock_guard lk(g_policies_mu);
  g_policies = std::move(apply);
}

// Each member of Seams needs an assignment here, since calling an empty std::function throws
// std::bad_function_call. A new member also needs its keep line in ScopedSeams.
Seams RealSeams() {
  Seams s;
  s.serviceInstall = [](const std::filesystem::path& exe) { return winsvc::Install(exe); };
  s.serviceUninstall = [] { return winsvc::Uninstall(); };
  s.serviceStart = [] { return winsvc::Start(); };
  s.serviceStop = [] { return winsvc::Stop(); };
  s.serviceInstalled = [] { return winsvc::IsInstalled(); };
  s.serviceRunning = [] { return winsvc::IsRunning(); };
  s.servicePid = [] { return winsvc::ServicePID(); };
  s.listProcesses = [] { return sys::ListProcesses(); };
  s.terminate = [](int pid) { return sys::KillProcess(pid); };
  s.start = [](const sys::Command& c) { return sys::Start(c); };
  // Only the program, arguments and working directory are handed on; anything else set on the
  // command is left out.
  s.startAsShellUser = [](const sys::Command& c) {
    return sys::session::StartAsShellUser(base::U8Path(c.program), winsvc::LaunchCommandLine(base::U8Path(c.program), c.args),
                                          c.workdir);
  };
  s.desktopUserIsUs = [] { return sys::session::DesktopUserIsThisUser(); };
  s.runCapture = [](const sys::Command& c, std::chrono::milliseconds t) { return sys::RunCapture(c, t); };
  s.copy = [](const std::filesystem::path& a, const std::filesystem::path& b) { return copyFile(a, b); };
  s.rename = [](const std::filesystem::path& a, const std::filesystem::path& b) { return sys::Rename(a, b); };
  s.remove = [](const std::filesystem::path& p) { return sys::Remove(p); };
  s.removeAll = [](const std::filesystem::path& p) { return sys::RemoveAllNoFollow(p); };
  s.instanceRunning = [] { return singleinstance::Running(); };
  s.isElevated = [] { return elevate::IsElevated(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.alert = [](const std::string& title, const std::string& text) {
    sys::ShowMessageBox(title, text, sys::MessageIcon::Warning);
  };
  // Wired where the program is put together (SetMachinePolicies): this
  // package does not know the workplace resources.
  s.applyMachinePolicies = [] {
    // The function is copied under the lock and called after its release, so a slow policy run
    // does not block SetMachinePolicies, and the function may call it without deadlock.
    std::function<base::Status()> fn;
    {
      std::lock_guard lk(g_policies_mu);
      fn = g_policies;
    }
    return fn ? fn() : base::Status{};
  };
  s.verifySignature = [](const std::filesystem::path& p) {
    return sys::VerifyCodeSignature(p, sys::DefaultCodeSignPolicy());
  };
  s.fileVersion = [](const std::filesystem::path& p) { return sys::FileVersionString(p); };
  s.adminDir = [] { return sys::AdminOnlyDir(); };
  return s;
}

namespace {
std::mutex g_mu;
// A function-local static is built once, on first use and thread-safely, so it does not depend on
// the order in which other globals are set up.
Seams& Current() {
  static Seams s = RealSeams();
  return s;
}
}  // namespace

// The reference is to the live table itself: code that holds it across a ScopedSeams change calls
// the new members from then on.
const Seams& seams() { return Current(); }

#ifdef ORVID_TEST_BUILD
namespace testing {
namespace {
// The tables replaced so far, newest last. Scopes may nest but must end in reverse order, as each
// destructor restores the last entry.
std::vector<Seams> g_saved;
}
ScopedSeams::ScopedSeams(Seams s) {
  std::lock_guard lk(g_mu);
  Seams real = RealSeams();
  // Empty members fall back to the real call, not to an enclosing scope's replacement: an inner
  // scope that sets just sleep gets the real terminate even if the outer one had a fake.
  auto keep = [](auto& mine, const auto& fallback) {
    if (!mine) mine = fallback;
  };
  keep(s.serviceInstall, real.serviceInstall);
  keep(s.serviceUninstall, real.serviceUninstall);
  keep(s.serviceStart, real.serviceStart);
  keep(s.serviceStop, real.serviceStop);
  keep(s.serviceInstalled, real.serviceInstalled);
  keep(s.serviceRunning, real.serviceRunning);
  keep(s.servicePid, real.servicePid);
  keep(s.listProcesses, real.listProcesses);
  keep(s.terminate, real.terminate);
  keep(s.start, real.start);
  keep(s.startAsShellUser, real.startAsShellUser);
  keep(s.desktopUserIsUs, real.desktopUserIsUs);
  keep(s.runCapture, real.runCapture);
  keep(s.copy, real.copy);
  keep(s.rename, real.rename);
  keep(s.remove, real.remove);
  keep(s.removeAll, real.removeAll);
  keep(s.instanceRunning, real.instanceRunning);
  keep(s.isElevated, real.isElevated);
  keep(s.sleep, real.sleep);
  keep(s.alert, real.alert);
  keep(s.applyMachinePolicies, real.applyMachinePolicies);
  keep(s.verifySignature, real.verifySignature);
  keep(s.fileVersion, real.fileVersion);
  keep(s.adminDir, real.adminDir);
  g_saved.push_back(Current());
  Current() = std::move(s);
}
ScopedSeams::~ScopedSeams() {
  std::lock_guard lk(g_mu);
  Current() = std::move(g_saved.back());
  g_saved.pop_back();
}
}  // namespace testing
#endif

}  // namespace orvid::install
