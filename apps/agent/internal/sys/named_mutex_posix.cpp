/*
 * Stands in for a named mutex with an exclusive flock on a file named after it. OpenNamedMutex
 * creates the file if needed and tries the lock without waiting; the NamedMutex it returns owns
 * the descriptor, and closing that frees the name. The file stays behind, so a lock file on disk
 * does not show that a holder exists.
 */
#include "internal/sys/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "internal/base/utf.h"
#include "internal/sys/known_folders.h"

namespace orvid::sys {

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  // Without this test a self-move would close the handle and lose it.
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

void NamedMutex::Close() noexcept {
  if (handle_ != kNone) {
    ::close(static_cast<int>(handle_));  // drops the flock with the description
    handle_ = kNone;
  }
}

NamedMutexOpen OpenNamedMutex(std::string_view name, bool allow_interactive_user) {
  NamedMutexOpen out;
  if (name.empty()) {
    out.code = EINVAL;
    return out;
  }
  std::string file;
  // Keeps the name a single file in the folder: Local\App becomes Local_App.lock.
  for (char c : name) file.push_back(c == '\\' || c == '/' || c == ':' ? '_' : c);
  std::filesystem::path dir = StandInRoot() / "mutex";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path p = dir / base::U8Path(file + ".lock");
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock on after Close.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    out.state = (err == EACCES || err == EPERM) ? MutexState::AccessDenied : MutexState::Failed;
    out.code = static_cast<std::uint32_t>(err);
    return out;
  }
  // The lock file stands for the mutex's security descriptor.
  if (allow_interactive_user) ::fchmod(fd, 0666);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      out.state = MutexState::AlreadyExists;
      out.code = 0;
    } else {
      out.state = MutexState::Failed;
      out.code = static_cast<std::uint32_t>(err);
    }
    return out;
  }
  out.state = MutexState::Created;
  out.mutex = NamedMutex(fd);
  return out;
}

}  // namespace orvid::sys
