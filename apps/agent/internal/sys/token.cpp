// The test overrides of the token and session answers, shared by both
// implementations.
#include <mutex>

#include "internal/sys/session.h"
#include "internal/sys/token.h"

namespace orvid::sys {
namespace detail {
base::Result<std::string> ProcessUserSidImpl(int pid);
base::Result<std::string> SessionUserSidImpl(std::uint32_t session);
}  // namespace detail

namespace {
std::mutex g_sid_override_mu;
std::function<base::Result<std::string>(int)> g_process_sid;             // guarded by g_sid_override_mu
std::function<base::Result<std::string>(std::uint32_t)> g_session_sid;  // guarded by g_sid_override_mu
}  // namespace

base::Result<std::string> ProcessUserSid(int pid) {
  std::function<base::Result<std::string>(int)> fn;
  {
    std::lock_guard lk(g_sid_override_mu);
    fn = g_process_sid;
  }
  return fn ? fn(pid) : detail::ProcessUserSidImpl(pid);
}

namespace session {
base::Result<std::string> SessionUserSid(std::uint32_t id) {
  std::function<base::Result<std::string>(std::uint32_t)> fn;
  {
    std::lock_guard lk(g_sid_override_mu);
    fn = g_session_sid;
  }
  return fn ? fn(id) : detail::SessionUserSidImpl(id);
}
}  // namespace session

#ifdef ORVID_TEST_BUILD
namespace testing {
void OverrideProcessUserSid(std::function<base::Result<std::string>(int)> fn) {
  std::lock_guard lk(g_sid_override_mu);
  g_process_sid = std::move(fn);
}
}  // namespace testing
namespace session::testing {
void OverrideSessionUserSid(std::function<base::Result<std::string>(std::uint32_t)> fn) {
  std::lock_guard lk(g_sid_override_mu);
  g_session_sid = std::move(fn);
}
}  // namespace session::testing
#endif

}  // namespace orvid::sys
