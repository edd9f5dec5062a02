/*
 * Holds a process by an open handle and waits on it or ends it through that handle, never again by
 * ID. OpenProcessWithImage opens the handle and compares the image path before it hands out a
 * HeldProcess. An empty or moved-from one reports pid 0 and fails in Wait and Kill.
 */
#include "internal/sys/win_util.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/process.h"

namespace orvid::sys {

struct HeldProcess::Impl {
  HANDLE h = nullptr;
  int pid = 0;
  ~Impl() {
    if (h) CloseHandle(h);
  }
};

HeldProcess::HeldProcess() = default;
HeldProcess::HeldProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldProcess::HeldProcess(HeldProcess&&) noexcept = default;
HeldProcess& HeldProcess::operator=(HeldProcess&&) noexcept = default;
HeldProcess::~HeldProcess() = default;

int HeldProcess::pid() const noexcept { return impl_ ? impl_->pid : 0; }

base::Result<bool> HeldProcess::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return base::Fail("wait: no process");
  // INFINITE is the largest DWORD, so the cap one below it keeps even a huge timeout a bounded
  // wait. A negative timeout becomes 0 and just tests the state.
  auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  DWORD r = WaitForSingleObject(impl_->h, static_cast<DWORD>(ms));
  if (r == WAIT_TIMEOUT) return false;
  if (r != WAIT_OBJECT_0) return base::Fail(detail::LastError("wait"));
  return true;
}

base::Status HeldProcess::Kill() {
  if (!impl_) return base::Fail("kill: no process");
  if (!TerminateProcess(impl_->h, 1)) {
    // Saved first, because the wait below may replace the last error.
    DWORD err = GetLastError();
    // Ending a process that is already gone fails, but its handle is then signaled; that counts as
    // success.
    if (WaitForSingleObject(impl_->h, 0) == WAIT_OBJECT_0) return base::Ok();
    return base::Fail(detail::WinError("kill", err));
  }
  return base::Ok();
}

base::Result<HeldProcess> OpenProcessWithImage(int pid, const std::filesystem::path& image) {
  if (pid <= 0) return base::Fail("open process: invalid pid");
  // The kill needs PROCESS_TERMINATE, both waits need SYNCHRONIZE, and the image lookup needs the
  // limited query right.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) return base::Fail(detail::LastError("open process"));
  // From here Impl closes the handle on each failing return.
  auto impl = std::make_unique<HeldProcess::Impl>();
  impl->h = h;
  impl->pid = pid;
  wchar_t path[32768];
  // Goes in as the buffer's size in characters and comes back as the path's length without the
  // terminator.
  DWORD n = static_cast<DWORD>(std::size(path));
  if (!QueryFullProcessImageNameW(h, 0, path, &n)) return base::Fail(detail::LastError("process image"));
  // The handle names the process for good; only its image decides whether it is the one meant.
  const std::string got = base::Narrow(std::wstring_view(path, n));
  if (!base::EqualFold(got, base::PathU8(image))) return base::Fail("open process: pid " + std::to_string(pid) + " runs " + got);
  return HeldProcess(std::move(impl));
}

}  // namespace orvid::sys
