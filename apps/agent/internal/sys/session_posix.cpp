/*
 * Starts programs directly as this process's user, whatever session or shell is asked for, and
 * gives this process as the shell. Both start functions pass the caller's command line on as raw
 * text and return the status of Release.
 */
#include "internal/base/cmdline.h"
#include "internal/base/utf.h"
#include "internal/sys/process.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"

namespace orvid::sys::session {

base::Result<std::uint32_t> ActiveConsoleSessionID() { return 1u; }

base::Status StartInSession(std::uint32_t, const std::filesystem::path& exe, const std::string& command_line) {
  Command cmd{.program = base::PathU8(exe), .workdir = exe.parent_path(), .raw_command_line = command_line};
  auto p = Start(cmd);
  // The prefix names the same call as the error of the Windows part.
  if (!p) return base::FailWrap("CreateProcessAsUser", p.error());
  return p->Release();
}

base::Result<int> ShellProcessId() { return CurrentPid(); }

base::Status StartAsShellUser(const std::filesystem::path& exe, const std::string& command_line,
                              const std::filesystem::path& workdir, bool) {
  Command cmd{.program = base::PathU8(exe), .workdir = workdir, .raw_command_line = command_line};
  auto p = Start(cmd);
  if (!p) return base::FailWrap("CreateProcessWithToken", p.error());
  return p->Release();
}

}  // namespace orvid::sys::session

namespace orvid::sys::detail {
// The same lookup as the caller's own side, so a readable SID compares equal.
base::Result<std::string> DesktopUserSidImpl() { return ProcessUserSid(CurrentPid()); }
}  // namespace orvid::sys::detail
