#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

base::Status LockDownSharedFolder(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::Fail(NotPlain(dir, "folder is a symbolic link"));
  if (auto s = CreateDirs(dir, 0755); !s) return s;
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(detail::ErrnoError("stat " + base::PathU8(dir), errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(NotPlain(dir, "not a folder"));
  return SetMode(dir, 0755);
}

base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(NotPlain(path, "symbolic link"));
    return base::Fail(detail::ErrnoError("open " + base::PathU8(path), errno));
  }
  struct stat st{};
  base::Result<std::string> out = std::string();
  if (::fstat(fd, &st) != 0) {
    out = base::Fail(detail::ErrnoError("stat " + base::PathU8(path), errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = base::Fail(NotPlain(path, "not a regular file"));
  } else if (st.st_nlink > 1) {
    out = base::Fail(NotPlain(path, "hard-linked file"));
  } else {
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
