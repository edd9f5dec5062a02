/*
 * Reads, writes, renames and removes files through POSIX calls, turning failures into errors that
 * name the step and the path. Writers come in three kinds: a replacement built beside the target
 * and renamed over it, a new file that refuses an existing name, and an in-place rewrite that
 * truncates first. All three consult the injected faults before opening anything, then push their
 * bytes through one loop that copes with short writes. Contents are synced before a write reports
 * success.
 */
#include "internal/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/base/utf.h"
#include "internal/sys/posix_error.h"
#include "internal/sys/testing_hooks.h"

namespace orvid::sys {
namespace {

std::string Q(const std::filesystem::path& p) { return base::PathU8(p); }

// ec.value() is taken as an errno number, so a std::filesystem failure becomes the same kind of
// error as a failed system call.
base::Error FromCode(const std::string& what, const std::error_code& ec) { return detail::ErrnoError(what, ec.value()); }

// write may take fewer bytes than offered, so off advances by what was accepted: if 4 of 10 bytes
// go out, the next call starts at byte 4 and asks for 6. Empty data makes no call and succeeds.
// Nothing is synced here, because the in-place writer calls this once per piece and syncs at the
// end.
base::Status WriteSomeFd(int fd, std::string_view data, const std::filesystem::path& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(detail::ErrnoError("write " + Q(path), errno));
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status WriteAllFd(int fd, std::string_view data, const std::filesystem::path& path) {
  if (auto st = WriteSomeFd(fd, data, path); !st) return st;
  if (::fsync(fd) != 0) return base::Fail(detail::ErrnoError("fsync " + Q(path), errno));
  return base::Ok();
}

// A rename is recorded in the folder, so the folder needs its own fsync for the new name to
// survive a crash. Failures are ignored, as the file is already in place by then. A bare file name
// has an empty parent path, which stands for the current folder.
void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Reaching the limit counts as success, and the caller is not told whether more follows. With a
// limit of 100000, a full first read of 65536 leaves 34464 to ask for. Each piece points into buf,
// which the next read overwrites, so a sink must copy what it wants to keep.
base::Status detail::ReadFilePieces(const std::filesystem::path& path, std::uintmax_t limit,
                        const std::function<base::Status(std::string_view)>& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(detail::ErrnoError("open " + Q(path), errno));
  char buf[65536];
  std::uintmax_t total = 0;
  while (total < limit) {
    const std::uintmax_t room = limit - total;
    ssize_t n = ::read(fd, buf, room < sizeof buf ? static_cast<size_t>(room) : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's own error is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(detail::ErrnoError("read " + Q(path), err));
    }
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    if (auto st = sink(std::string_view(buf, static_cast<size_t>(n))); !st) {
      ::close(fd);
      return st;
    }
  }
  ::close(fd);
  return base::Ok();
}

// The target keeps its old content until the rename, so the mode and the synced data must be
// settled on the temporary file before that step. Any failure after the temporary file is created
// removes it again.
base::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::ErrnoError("write " + Q(path), ENOSPC));
  auto sibling = detail::TempSibling(path);
  if (!sibling) return std::unexpected(sibling.error());
  const std::filesystem::path& tmp = *sibling;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return base::Fail(detail::ErrnoError("create " + Q(tmp), errno));
  // umask may have narrowed the mode given to open.
  base::Status st = ::fchmod(fd, mode & 07777) == 0 ? base::Ok()
                                                    : base::Status(base::Fail(detail::ErrnoError("chmod " + Q(tmp), errno)));
  if (st) st = WriteAllFd(fd, data, tmp);
  // The descriptor is closed even after a failure, but a close error is reported only if nothing
  // failed earlier.
  if (::close(fd) != 0 && st) st = base::Fail(detail::ErrnoError("close " + Q(tmp), errno));
  if (st) st = Rename(tmp, path);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  SyncDir(path.parent_path());
  return base::Ok();
}

base::Status WriteFileNew(const std::filesystem::path& path, std::string_view data, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::ErrnoError("write " + Q(path), ENOSPC));
  // O_EXCL refuses any existing name, a symbolic link included. That refusal returns before the
  // unlink below, which therefore only removes a file this call created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return base::Fail(detail::ErrnoError("create " + Q(path), errno));
  base::Status st = ::fchmod(fd, mode & 07777) == 0 ? base::Ok()
                                                    : base::Status(base::Fail(detail::ErrnoError("chmod " + Q(path), errno)));
  if (st) st = WriteAllFd(fd, data, path);
  if (::close(fd) != 0 && st) st = base::Fail(detail::ErrnoError("close " + Q(path), errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

base::Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, int mode) {
  return WriteFileInPlaceFrom(path, [data](const PieceSink& write) { return write(data); }, mode);
}

base::Status WriteFileInPlaceFrom(const std::filesystem::path& path,
                                  const std::function<base::Status(const PieceSink& write)>& fill, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::ErrnoError("write " + Q(path), ENOSPC));
  // O_TRUNC empties the target before fill runs, so a later error leaves the pieces written so
  // far, not the old content. The mode counts only when the file is created, and umask still
  // narrows it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return base::Fail(detail::ErrnoError("open " + Q(path), errno));
  base::Status st = fill([fd, &path](std::string_view piece) { return WriteSomeFd(fd, piece, path); });
  if (st && ::fsync(fd) != 0) st = base::Fail(detail::ErrnoError("fsync " + Q(path), errno));
  if (::close(fd) != 0 && st) st = base::Fail(detail::ErrnoError("close " + Q(path), errno));
  return st;
}

base::Status CreateDirs(const std::filesystem::path& path, int mode) {
  std::error_code ec;
  std::filesystem::path cur;
  // Builds each prefix in turn: a/b/c tries a, then a/b, then a/b/c. EEXIST is also what a plain
  // file in the way gives, so the check after the loop decides whether the result is a folder.
  for (const auto& part : path) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode & 07777) != 0) {
      int err = errno;
      if (err == EEXIST) continue;
      return base::Fail(detail::ErrnoError("mkdir " + Q(cur), err));
    }
  }
  if (!std::filesystem::is_directory(path, ec)) return base::Fail("mkdir " + Q(path) + ": not a folder");
  return base::Ok();
}

base::Status SetMode(const std::filesystem::path& path, int mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) return base::Fail(detail::ErrnoError("chmod " + Q(path), errno));
  return base::Ok();
}

base::Status Remove(const std::filesystem::path& path) {
  if (::remove(path.c_str()) != 0) return base::Fail(detail::ErrnoError("remove " + Q(path), errno));
  return base::Ok();
}

// remove_all never follows symbolic links here.
base::Status RemoveAllNoFollow(const std::filesystem::path& path) {
  // A path that is already gone leaves ec clear, so removing it twice succeeds.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Fail(FromCode("remove " + Q(path), ec));
  return base::Ok();
}

base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (detail::TakeRenameFault()) return base::Fail("rename " + Q(from) + " to " + Q(to) + ": injected failure");
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(detail::ErrnoError("rename " + Q(from) + " to " + Q(to), errno));
  return base::Ok();
}

// stat follows links, so a dangling link counts as absent, as does any path that stat cannot
// reach.
bool Exists(const std::filesystem::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::uint64_t> FileSize(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(detail::ErrnoError("stat " + Q(path), errno));
  if (S_ISDIR(st.st_mode)) return base::Fail("stat " + Q(path) + ": is a folder");
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace orvid::sys
