/*
 * Tells whether the session's logged-on user, or the desktop shell's user, is this process's user.
 * Both answers compare SID strings; nullopt stands for "cannot be told". For the session's user, a
 * function set by a test build takes the place of the system's answer.
 */
#include "internal/sys/session.h"

#include <mutex>

#include "internal/sys/process.h"
#include "internal/sys/token.h"

namespace orvid::sys::detail {
// The SID of the user logged on to this process's session (platform part).
base::Result<std::string> DesktopUserSidImpl();
}  // namespace orvid::sys::detail

namespace orvid::sys::session {

namespace {
std::mutex g_desktop_mu;
std::function<std::optional<bool>()> g_desktop;  // guarded by g_desktop_mu
}  // namespace

std::optional<bool> DesktopUserIsThisUser() {
  std::function<std::optional<bool>()> fn;
  {
    // Copied under the lock and called after it: a replacement that sets another one would
    // otherwise deadlock.
    std::lock_guard lk(g_desktop_mu);
    fn = g_desktop;
  }
  if (fn) return fn();
  auto theirs = detail::DesktopUserSidImpl();
  auto ours = ProcessUserSid(CurrentPid());
  if (!theirs || !ours || theirs->empty() || ours->empty()) return std::nullopt;
  return *theirs == *ours;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void OverrideDesktopUser(std::function<std::optional<bool>()> fn) {
  std::lock_guard lk(g_desktop_mu);
  g_desktop = std::move(fn);
}
}  // namespace testing
#endif

std::optional<bool> ShellUserIsThisUser() {
  auto shell = ShellProcessId();
  if (!shell) return std::nullopt;
  auto theirs = ProcessUserSid(*shell);
  auto ours = ProcessUserSid(CurrentPid());
  // An unreadable SID gives false here, not nullopt.
  return theirs && ours && *theirs == *ours;
}

}  // namespace orvid::sys::session
