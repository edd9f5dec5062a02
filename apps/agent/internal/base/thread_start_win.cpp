#include <windows.h>
#include <process.h>

#include <memory>
#include <string>

#include "internal/base/thread_start.h"

namespace orvid::base {

namespace {
unsigned __stdcall Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}
}  // namespace

// A thread of the C runtime whose handle is closed at once. Not std::thread
// with detach(): under the threads library of this toolchain a detached thread
// can end without its wake-ups reaching the thread that waits for it, which
// left waits on a finished task hanging.
bool StartDetachedThread(std::function<void()> fn, std::string* why) {
  auto* arg = new std::function<void()>(std::move(fn));
  const uintptr_t h = _beginthreadex(nullptr, 0, Run, arg, 0, nullptr);
  if (h == 0) {
    if (why) *why = "_beginthreadex failed, error " + std::to_string(GetLastError());
    delete arg;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(h));
  return true;
}

}  // namespace orvid::base
