/*
 * Walks to a folder one component at a time with openat and O_NOFOLLOW, then works on its entries
 * relative to the descriptor it holds. Because the descriptor stays bound to the folder itself,
 * renaming or replacing a folder on the path later does not redirect the work. Methods that touch
 * a file's content or time open the entry first and check the open descriptor, so the check and
 * the use concern the same file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/utf.h"
#include "internal/sys/files_nofollow.h"
#include "internal/sys/posix_error.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {

namespace detail {
base::Status CheckEntryName(std::string_view name);
}

namespace {

base::Error NotPlain(const std::string& what, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), what + ": " + why);
}

// Undoes the shift by one made in HeldDir::Open: a stored 6 is descriptor 5, and an empty handle
// gives -1.
int Fd(const std::shared_ptr<void>& h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h.get())) - 1; }

// The entry opened as itself: a link gives ELOOP with O_NOFOLLOW.
base::Result<int> OpenEntry(int dir, const std::string& where, std::string_view name, int flags, int mode = 0) {
  // O_NOFOLLOW guards only the last component, so a name with a separator must be refused before
  // the open.
  if (auto st = detail::CheckEntryName(name); !st) return std::unexpected(st.error());
  const std::string n(name);
  int fd = ::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    if (e == ELOOP) return base::Fail(NotPlain(where + "/" + n, "a link"));
    return base::Fail(detail::ErrnoError("open " + where + "/" + n, e));
  }
  return fd;
}

// Checks the open descriptor rather than the name, so the entry cannot be swapped between check
// and use. A second hard link is refused because the same content would then also be reachable
// under a name elsewhere.
base::Status PlainOne(int fd, const std::string& what) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(detail::ErrnoError("stat " + what, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotPlain(what, "not a plain file"));
  if (st.st_nlink > 1) return base::Fail(NotPlain(what, "hard-linked file"));
  return base::Ok();
}

}  // namespace

base::Result<HeldDir> HeldDir::Open(const std::filesystem::path& dir, std::string_view owner_sid) {
  // Folds "." and ".." in the text alone, so the walk never climbs: "/a/b/../c" is walked as "a",
  // then "c".
  const std::filesystem::path clean = dir.lexically_normal();
  if (!clean.is_absolute()) return base::Fail("not an absolute folder: " + base::PathU8(dir));
  // From here on fd is the one descriptor held: the folder reached so far.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(detail::ErrnoError("open /", errno));
  std::string where;
  for (const auto& part : clean.relative_path()) {
    const std::string n = part.string();
    // A trailing slash leaves an empty last component.
    if (n.empty() || n == ".") continue;
    where += "/" + n;
    // Opened relative to the parent's descriptor, so only this one component is looked up, and a
    // link in its place fails the call.
    int next = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (next < 0) {
      if (e == ELOOP) return base::Fail(NotPlain(where, "a link on the way"));
      if (e == ENOTDIR) {
        // A link to a folder is ENOTDIR under O_DIRECTORY|O_NOFOLLOW too.
        struct stat st{};
        // This lookup by path only picks the wording; both outcomes refuse the folder with the
        // same kind.
        if (::lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
          return base::Fail(NotPlain(where, "a link on the way"));
        return base::Fail(NotPlain(where, "not a folder"));
      }
      return base::Fail(detail::ErrnoError("open " + where, e));
    }
    fd = next;
  }
  HeldDir out;
  // Stored plus one so that descriptor 0 does not become a null pointer. The deleter closes it
  // when the last copy of the HeldDir goes, and also on the early returns below.
  out.handle_ = std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1),
                                      [](void* p) { ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(p)) - 1); });
  out.path_ = clean;
  if (!owner_sid.empty()) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::Fail(detail::ErrnoError("stat " + where, errno));
    // A uid is written in SID form so that it can be compared with owner_sid: uid 1000 becomes
    // "S-1-22-1-1000". Root is accepted whatever owner_sid says.
    const std::string owner = "S-1-22-1-" + std::to_string(st.st_uid);
    if (owner != owner_sid && st.st_uid != 0)
      return base::Fail(NotPlain(base::PathU8(clean), ("owned by " + owner + ", not by " + std::string(owner_sid)).c_str()));
  }
  return out;
}

base::Result<std::string> HeldDir::Read(std::string_view name, std::uintmax_t max_bytes) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  auto fd = OpenEntry(Fd(handle_), base::PathU8(path_), name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // Errors are stored in out rather than returned, so that every path reaches the close at the
  // end.
  base::Result<std::string> out = std::string();
  if (auto st = PlainOne(*fd, what); !st) {
    out = std::unexpected(st.error());
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0) {
        out = base::Fail(detail::ErrnoError("read " + what, errno));
        break;
      }
      if (n == 0) break;
      out->append(buf, static_cast<std::size_t>(n));
      // Tested after each piece, so a file that grows while it is read is caught too. Exactly
      // max_bytes passes; 5 bytes with a limit of 4 fail.
      if (out->size() > max_bytes) {
        out = base::FailKind(std::string(base::kTooLarge), "read " + what + ": larger than " + std::to_string(max_bytes) + " bytes");
        break;
      }
    }
  }
  ::close(*fd);
  return out;
}

base::Status HeldDir::Write(std::string_view name, std::string_view data, int mode) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  // O_TRUNC is left out on purpose: it would empty a hard-linked file before PlainOne could refuse
  // it. Truncation follows the check.
  auto fd = OpenEntry(Fd(handle_), base::PathU8(path_), name, O_WRONLY | O_CREAT, mode);
  if (!fd) return std::unexpected(fd.error());
  base::Status st = PlainOne(*fd, what);
  if (st && ::ftruncate(*fd, 0) != 0) st = base::Fail(detail::ErrnoError("truncate " + what, errno));
  // write may take fewer bytes than offered, so the loop goes on from off. After an earlier
  // failure st is false and nothing is written.
  for (std::size_t off = 0; st && off < data.size();) {
    ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
    if (n < 0) {
      st = base::Fail(detail::ErrnoError("write " + what, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The mode given to openat applies only to a new file and is cut by the umask; this sets it
  // exactly, also on an existing file.
  if (st && ::fchmod(*fd, static_cast<mode_t>(mode)) != 0) st = base::Fail(detail::ErrnoError("chmod " + what, errno));
  if (st && ::fsync(*fd) != 0) st = base::Fail(detail::ErrnoError("flush " + what, errno));
  ::close(*fd);
  return st;
}

base::Status HeldDir::Remove(std::string_view name) const {
  if (auto st = detail::CheckEntryName(name); !st) return st;
  const std::string n(name);
  // unlinkat removes a link itself, without following it.
  if (::unlinkat(Fd(handle_), n.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  // A folder needs the second call with AT_REMOVEDIR, which succeeds only when it is empty.
  if (errno == EISDIR && ::unlinkat(Fd(handle_), n.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
  return base::Fail(detail::ErrnoError("delete " + base::PathU8(path_ / base::U8Path(name)), errno));
}

base::Status HeldDir::Rename(std::string_view from, std::string_view to) const {
  if (auto st = detail::CheckEntryName(to); !st) return st;
  // Opened only to check that the source is a plain file of one link; the rename itself goes by
  // name. The target is not opened, since whatever link stands there is replaced.
  auto fd = OpenEntry(Fd(handle_), base::PathU8(path_), from, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  base::Status st = PlainOne(*fd, base::PathU8(path_ / base::U8Path(from)));
  ::close(*fd);
  if (!st) return st;
  if (::renameat(Fd(handle_), std::string(from).c_str(), Fd(handle_), std::string(to).c_str()) != 0)
    return base::Fail(detail::ErrnoError("rename " + std::string(from) + " to " + std::string(to), errno));
  return base::Ok();
}

base::Result<std::vector<HeldDir::Entry>> HeldDir::List() const {
  // A fresh open of the same folder has its own read position, so each call lists from the start,
  // and closedir can close it without touching the held descriptor.
  int fd = ::openat(Fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(detail::ErrnoError("list " + base::PathU8(path_), errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return base::Fail(detail::ErrnoError("list " + base::PathU8(path_), errno));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // An entry that vanished since readdir is skipped. Without AT_SYMLINK_NOFOLLOW a link would be
    // reported as its target.
    if (::fstatat(Fd(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({n, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  ::closedir(d);
  return out;
}

base::Result<std::chrono::system_clock::time_point> HeldDir::ModTime(std::string_view name) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  auto fd = OpenEntry(Fd(handle_), base::PathU8(path_), name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  base::Status ok = PlainOne(*fd, what);
  // fstat runs only after the check passed; both results are kept so that the descriptor is closed
  // before any return.
  const bool got = ok && ::fstat(*fd, &st) == 0;
  ::close(*fd);
  if (!ok) return std::unexpected(ok.error());
  if (!got) return base::Fail("stat " + what);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace orvid::sys
