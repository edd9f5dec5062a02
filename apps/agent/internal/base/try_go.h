// Go for callers that hold a lock or wait for the task they start.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace orvid::base {

// Starts a task like Go. A thread that cannot start is the caller's error (fn
// is not run) and is reported by nobody else, so a caller under a lock can
// report it once the lock is released.
[[nodiscard]] Status TryGo(std::string name, std::function<void()> fn);

#ifdef ORVID_TEST_BUILD
namespace testing {
// The next n starts of tasks called name fail as if the system had no thread
// to give.
void FailThreadStarts(const std::string& name, int n);
}  // namespace testing
#endif

}  // namespace orvid::base
