#include <windows.h>
#include <process.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/thread_start.h"

namespace orvid::base {

namespace {
unsigned __stdcall Run(void* arg) {
  TrimThreadStack();
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}
}  // namespace

void TrimThreadStack() {
  // What the frames below this one may still use without faulting pages back in.
  constexpr uintptr_t kKeep = 64 * 1024;
  volatile char here = 0;
  const auto sp = reinterpret_cast<uintptr_t>(&here);
  const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
  if (sp < low + kKeep) return;
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  const uintptr_t page = si.dwPageSize ? si.dwPageSize : 4096;
  const uintptr_t high = (sp - kKeep) & ~(page - 1);
  for (uintptr_t p = low; p < high;) {
    MEMORY_BASIC_INFORMATION mb{};
    if (VirtualQuery(reinterpret_cast<void*>(p), &mb, sizeof mb) == 0) return;
    uintptr_t end = reinterpret_cast<uintptr_t>(mb.BaseAddress) + mb.RegionSize;
    if (end <= p) return;
    if (end > high) end = high;
    // Only plain committed pages: a guard page is how Windows grows the stack.
    if (mb.State == MEM_COMMIT && mb.Protect == PAGE_READWRITE) {
      VirtualAlloc(reinterpret_cast<void*>(p), end - p, MEM_RESET, PAGE_READWRITE);
    }
    p = end;
  }
}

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
