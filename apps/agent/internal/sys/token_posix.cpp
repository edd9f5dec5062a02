/*
 * Answers the token questions without Windows tokens: elevation and LocalSystem come from a test
 * override or else an environment variable, and SIDs are built from numeric user IDs.
 */
#include "internal/sys/token.h"

#include <pwd.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "internal/sys/env.h"
#include "internal/sys/testing_hooks.h"

namespace orvid::sys {

bool IsElevated() noexcept {
  if (auto o = detail::ElevatedOverride()) return *o;
  return GetEnv("ORVID_STANDIN_ELEVATED") == "1";
}

bool IsLocalSystem() noexcept {
  if (auto o = detail::LocalSystemOverride()) return *o;
  return GetEnv("ORVID_STANDIN_LOCALSYSTEM") == "1";
}

base::Result<std::string> CurrentUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return std::string(found->pw_name);
  // Reached when the effective user has no passwd entry or the lookup fails, for example because
  // the entry does not fit in buf.
  if (auto u = GetEnv("USER"); u && !u->empty()) return *u;
  return base::Fail("current user name: not found");
}

namespace detail {

base::Result<std::string> ProcessUserSidImpl(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long uid = -1;
    // The first number is the real user ID: "Uid:", a tab, then "1000" gives "S-1-22-1-1000".
    if (fields >> uid) return "S-1-22-1-" + std::to_string(uid);
  }
  // A process that does not exist also ends here, since the unopened stream yields no lines.
  return base::Fail("process token " + std::to_string(pid) + ": not readable");
}

base::Result<std::string> SessionUserSidImpl(std::uint32_t) { return "S-1-22-1-" + std::to_string(::getuid()); }

}  // namespace detail

}  // namespace orvid::sys
