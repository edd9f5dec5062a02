/*
 * Sends a request to the platform's execute function and turns its number into a status. ShellOpen
 * fills in a request for ShellRun, which relies on ShellRunCode for the call. In test builds
 * ShellRunCode may record the request and answer from injected codes instead; one mutex guards
 * that state.
 */
#include "internal/sys/shell.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/sys/testing_hooks.h"

namespace orvid::sys {

#ifdef ORVID_TEST_BUILD
namespace {
std::mutex g_mu;
#ifdef _WIN32
bool g_intercept = false;
#else
bool g_intercept = true;  // the stand-in only ever records
#endif
std::vector<ShellRequest> g_calls;
// 0 means no failure is due; the next intercepted request uses the code up.
int g_next_code = 0;
int g_exit_code = 0;
}  // namespace

namespace testing {
void InterceptShell(bool on) {
  std::lock_guard lock(g_mu);
#ifdef _WIN32
  g_intercept = on;
#else
  (void)on;
#endif
}
std::vector<ShellRequest> ShellCalls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}
void ClearShellCalls() {
  std::lock_guard lock(g_mu);
  g_calls.clear();
  g_next_code = 0;
  g_exit_code = 0;
}
void SetShellExitCode(int code) {
  std::lock_guard lock(g_mu);
  g_exit_code = code;
}
void FailNextShellExecute(int code) {
  std::lock_guard lock(g_mu);
  g_next_code = code;
}
}  // namespace testing
#endif

int ShellRunCode(const ShellRequest& request) {
#ifdef ORVID_TEST_BUILD
  {
    std::lock_guard lock(g_mu);
    if (g_intercept) {
      g_calls.push_back(request);
      int code = g_next_code;
      g_next_code = 0;
      // Stored only on success: a failed request leaves the caller's variable as it was.
      if (request.exit_code && code == 0) *request.exit_code = g_exit_code;
      return code != 0 ? code : 42;
    }
  }
#endif
  // Reached with the lock released, so a long wait here does not block the test hooks.
  return detail::PlatformShellRun(request);
}

base::Status ShellRun(const ShellRequest& request) {
  int code = ShellRunCode(request);
  if (code > 32) return base::Ok();
  std::string text =
      fmt::format("ShellExecute {} {} failed (code {})", request.verb.empty() ? "open" : request.verb, request.file, code);
  if (code == 5) return base::FailKind(std::string(base::kAccessDenied), text);
  return base::Fail(text);
}

base::Status ShellOpen(const std::string& target) {
  ShellRequest r;
  r.verb = "open";
  r.file = target;
  return ShellRun(r);
}

}  // namespace orvid::sys
