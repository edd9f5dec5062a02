#include "internal/sys/session.h"

#include "internal/sys/process.h"
#include "internal/sys/token.h"

namespace orvid::sys::session {

std::optional<bool> ShellUserIsThisUser() {
  auto shell = ShellProcessId();
  if (!shell) return std::nullopt;
  auto theirs = ProcessUserSid(*shell);
  auto ours = ProcessUserSid(CurrentPid());
  return theirs && ours && *theirs == *ours;
}

}  // namespace orvid::sys::session
