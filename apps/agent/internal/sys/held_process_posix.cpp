/*
 * Ties a process ID to a pidfd, then waits on or kills the process through that descriptor alone.
 * OpenProcessWithImage opens the pidfd, checks the image and only then hands out a HeldProcess.
 * One that is default-built or moved from has no Impl, so its pid() is 0 and its Wait and Kill
 * fail.
 */
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/process.h"
#include "internal/sys/posix_error.h"

namespace orvid::sys {

// The stand-in holds a pidfd, the Linux form of a process handle.
struct HeldProcess::Impl {
  int fd = -1;
  int pid = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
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
  pollfd p{impl_->fd, POLLIN, 0};
  for (;;) {
    // A pidfd turns readable when its process ends, whether or not that process is a child of this
    // one. A negative timeout becomes 0, a single look, because poll would take it as no limit at
    // all.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return base::Fail(detail::ErrnoError("wait", errno));
  }
}

base::Status HeldProcess::Kill() {
  if (!impl_) return base::Fail("kill: no process");
  // ESRCH means the process has already ended, which is what the caller wanted.
  if (::syscall(SYS_pidfd_send_signal, impl_->fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return base::Fail(detail::ErrnoError("kill", errno));
  return base::Ok();
}

base::Result<HeldProcess> OpenProcessWithImage(int pid, const std::filesystem::path& image) {
  if (pid <= 0) return base::Fail("open process: invalid pid");
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::Fail(detail::ErrnoError("open process", errno));
  // Impl owns the descriptor once it is stored, so the mismatch return below closes it too.
  auto impl = std::make_unique<HeldProcess::Impl>();
  impl->fd = fd;
  impl->pid = pid;
  std::error_code ec;
  // Read only after the pidfd is open: in the other order the ID could pass to another process
  // between the check and the open.
  const auto got = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !base::EqualFold(got.string(), image.string()))
    return base::Fail("open process: pid " + std::to_string(pid) + " runs " + got.string());
  return HeldProcess(std::move(impl));
}

}  // namespace orvid::sys
