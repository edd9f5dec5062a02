#include <system_error>
#include <thread>

#include "internal/base/thread_start.h"

namespace orvid::base {

bool StartDetachedThread(std::function<void()> fn, std::string* why) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    if (why) *why = e.what();
    return false;
  }
}

// A new thread's stack is only mapped here, not written.
void TrimThreadStack() {}

}  // namespace orvid::base
