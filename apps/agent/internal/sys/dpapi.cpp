/*
 * Lets one test process act as several computers. MarkMachine prefixes machine-scope data with the
 * current name before it is protected, and CheckMachine compares and strips that prefix after
 * unprotecting. The name is process-wide state behind a mutex.
 */
#include "internal/sys/dpapi.h"

#ifdef ORVID_TEST_BUILD

#include <mutex>

namespace orvid::sys {
namespace {
std::mutex g_machine_mu;
std::string g_machine;
constexpr std::string_view kMachineMark = "\x1forvid-test-machine:";

std::string Machine() {
  std::lock_guard lk(g_machine_mu);
  return g_machine;
}
}  // namespace

namespace testing {
void SetMachineForTesting(std::string name) {
  std::lock_guard lk(g_machine_mu);
  g_machine = std::move(name);
}
}  // namespace testing

namespace detail {
std::string MarkMachine(std::string_view data, ProtectScope scope) {
  const std::string machine = Machine();
  if (scope != ProtectScope::Machine || machine.empty()) return std::string(data);
  return std::string(kMachineMark) + machine + "\n" + std::string(data);
}

base::Result<std::string> CheckMachine(std::string data) {
  // Data saved under user scope or with no name set carries no mark and opens under any name.
  if (!data.starts_with(kMachineMark)) return data;
  // The first newline ends the name; later ones belong to the data.
  const auto end = data.find('\n');
  if (end == std::string::npos) return base::Fail("unprotect: damaged test blob");
  if (data.substr(kMachineMark.size(), end - kMachineMark.size()) != Machine())
    return base::Fail("unprotect: Key not valid for use in specified state.");
  return data.substr(end + 1);
}
}  // namespace detail

}  // namespace orvid::sys

#endif  // ORVID_TEST_BUILD
