// Stand-in until the machine policies of the workplace resources land: applies
// nothing and says so in the log once per process. Replace with the real apply.
#include <atomic>

#include "internal/agentlog/agentlog.h"
#include "internal/resources/service_policies.h"

namespace orvid::resources {

namespace {
void SayNothingApplied(const char* what) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) agentlog::Info("{}: machine policies are not part of this build; nothing applied", what);
}
}  // namespace

base::Status ServiceApplyMachinePolicies() {
  SayNothingApplied("ServiceApplyMachinePolicies");
  return base::Ok();
}

base::Status ServiceApplyPendingIfNeeded() {
  SayNothingApplied("ServiceApplyPendingIfNeeded");
  return base::Ok();
}

}  // namespace orvid::resources
