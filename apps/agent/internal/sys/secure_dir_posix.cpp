/*
 * Carries out the folder steps with POSIX calls, and reads a file only after checking the
 * descriptor it will read from. PosixOps uses the descriptor itself as the handle and keeps two
 * tables beside it: the path it was opened by, which MoveAside needs because rename works on
 * names, and a mark on those opened only to be moved, which Info reports as not trusted. One mutex
 * guards both tables, since PlatformOps gives every caller the same object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/posix_error.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {
namespace {

base::Error NotPlain(const std::filesystem::path& p, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": " + why);
}

}  // namespace

namespace securedir {
namespace {

class PosixOps final : public Ops {
 public:
  base::Result<bool> Create(const std::filesystem::path& dir, Access access) override {
    if (::mkdir(dir.c_str(), access == Access::kAdminOnly ? 0700 : 0755) == 0) return true;
    // Something of any type under the name gives EEXIST, a dangling link included; LockWith finds
    // out what it is through Open and Info.
    if (errno == EEXIST) return false;
    return base::Fail(detail::ErrnoError("mkdir " + base::PathU8(dir), errno));
  }
  base::Result<int> Open(const std::filesystem::path& dir) override {
    // O_DIRECTORY with O_NOFOLLOW succeeds on a real folder alone, and gives a descriptor that
    // fchmod accepts. The O_PATH descriptor of the fallback would be refused there, but Info shows
    // it as no folder, so LockWith moves it and does not lock it.
    int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    // A link or a file: opened as itself, to be described and refused.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(detail::ErrnoError("open " + base::PathU8(dir), errno));
    std::lock_guard lk(mu_);
    paths_[fd] = dir;
    return fd;
  }
  base::Result<int> OpenToMove(const std::filesystem::path& dir) override {
    // The name itself, with no right to its contents.
    int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(detail::ErrnoError("open to move " + base::PathU8(dir), errno));
    std::lock_guard lk(mu_);
    paths_[fd] = dir;
    move_only_.insert(fd);
    return fd;
  }
  base::Result<DirInfo> Info(int fd) override {
    struct stat st{};
    // On an O_PATH descriptor of a link, fstat describes the link itself, which is how S_ISLNK can
    // be true below.
    if (::fstat(fd, &st) != 0) return base::Fail(detail::ErrnoError("stat", errno));
    bool move_only = false;
    {
      std::lock_guard lk(mu_);
      move_only = move_only_.count(fd) != 0;
    }
    // Root and the process's own effective user count as trusted owners, unless the descriptor was
    // opened only to be moved.
    return DirInfo{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino), !move_only && (st.st_uid == 0 || st.st_uid == ::geteuid())};
  }
  base::Status Lock(int fd, Access access) override {
    // The umask can take bits from the mode given to mkdir, but not from this one, so the folder
    // gets exactly 0700 or 0755.
    if (::fchmod(fd, access == Access::kAdminOnly ? 0700 : 0755) != 0) return base::Fail(detail::ErrnoError("chmod", errno));
    return base::Ok();
  }
  base::Status MoveAside(int fd, const std::filesystem::path& to) override {
    // The stand-in renames by name, after checking it still leads there.
    std::lock_guard lk(mu_);
    auto it = paths_.find(fd);
    struct stat held{}, now{};
    // Device and inode together identify the object; an inode number alone can repeat on another
    // file system.
    if (it == paths_.end() || ::fstat(fd, &held) != 0 || ::lstat(it->second.c_str(), &now) != 0 ||
        held.st_dev != now.st_dev || held.st_ino != now.st_ino)
      return base::Fail("the name no longer leads to what was inspected");
    if (::rename(it->second.c_str(), to.c_str()) != 0) return base::Fail(detail::ErrnoError("rename", errno));
    return base::Ok();
  }
  void Close(int fd) override {
    {
      std::lock_guard lk(mu_);
      // Erased before the close: once closed, the number can be given to another thread's open,
      // and a later erase would drop that thread's entry.
      paths_.erase(fd);
      move_only_.erase(fd);
    }
    ::close(fd);
  }

 private:
  std::mutex mu_;
  std::map<int, std::filesystem::path> paths_;
  std::set<int> move_only_;
};

}  // namespace

Ops& PlatformOps() {
  static PosixOps ops;
  return ops;
}

}  // namespace securedir

base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes) {
  // All checks below are made on this descriptor, so the file checked is the file read even if the
  // name changes meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(NotPlain(path, "symbolic link"));
    return base::Fail(detail::ErrnoError("open " + base::PathU8(path), errno));
  }
  struct stat st{};
  // Each outcome from here on is stored in out, not returned, so that the one close below is
  // reached.
  base::Result<std::string> out = std::string();
  if (::fstat(fd, &st) != 0) {
    out = base::Fail(detail::ErrnoError("stat " + base::PathU8(path), errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = base::Fail(NotPlain(path, "not a regular file"));
  } else if (st.st_nlink > 1) {
    out = base::Fail(NotPlain(path, "hard-linked file"));
  } else {
    // The whole limit is allocated first and then cut to what was read: with a limit of 4096, a
    // 10-byte file gives 10 characters. A longer file is cut at the limit without an error, and a
    // limit of 0 gives an empty string with no read.
    std::string buf(max_bytes, '\0');
    ssize_t n = max_bytes > 0 ? ::read(fd, buf.data(), max_bytes) : 0;
    if (n < 0) {
      out = base::Fail(detail::ErrnoError("read " + base::PathU8(path), errno));
    } else {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace orvid::sys
