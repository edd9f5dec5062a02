/*
 * Does file reading, writing, renaming and removal through Win32 calls, with POSIX-style modes
 * reduced to the read-only attribute. Atomic writes fill a temporary file, close it, and move it
 * over the target with retries; new-file writes insist on an unused name; in-place writes cut the
 * existing file and refill it. Each writer checks the injected faults before touching the disk and
 * flushes before it reports success. The read-only attribute is set last, once the data is in
 * place.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <system_error>
#include <thread>

#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/testing_hooks.h"

namespace orvid::sys {
namespace {

std::string Q(const std::filesystem::path& p) { return base::PathU8(p); }

// Comparing with std::errc goes through the category's mapping, so several Win32 codes can match
// one condition. Only these two conditions get a kind that callers can test with Is; the rest
// carry text alone.
base::Error FromEc(const std::string& what, const std::error_code& ec) {
  std::string text = what + ": " + ec.message();
  if (ec == std::errc::no_such_file_or_directory) return base::Error::Kind(std::string(base::kNotFound), text);
  if (ec == std::errc::permission_denied) return base::Error::Kind(std::string(base::kAccessDenied), text);
  return base::Error(text);
}

// WriteFile takes a 32-bit count, so data goes out in chunks of at most 16 MiB: 40 MiB becomes 16,
// 16 and 8. The minimum is taken as size_t before the cast, which keeps a size above 4 GiB from
// being cut to its low bits. As off grows by the count really written, a short write is continued
// from where it stopped.
base::Status WriteSome(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 24));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) return base::Fail(detail::LastError("write " + Q(path)));
    off += wrote;
  }
  return base::Ok();
}

base::Status WriteAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  if (auto st = WriteSome(h, data, path); !st) return st;
  if (!FlushFileBuffers(h)) return base::Fail(detail::LastError("flush " + Q(path)));
  return base::Ok();
}

// Any write bit, whether for owner, group or others, makes the file writable: 0644 clears the
// attribute, 0444 sets it. The other attributes are kept. Nothing is reported on failure, so a
// caller that must know whether the path exists has to check first, as SetMode does.
void ApplyReadOnly(const std::filesystem::path& path, int mode) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  DWORD want = (mode & 0222) == 0 ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  if (want != attrs) SetFileAttributesW(path.c_str(), want);
}

// Virus scanners and indexers briefly hold files open; a replace is retried.
bool MoveReplace(const std::filesystem::path& from, const std::filesystem::path& to, DWORD& err) {
  // Attempts run from 0 to 10, so a blocked move is tried 11 times with 10 pauses of 30 ms, about
  // 300 ms in all. Access denied is among the retried errors, so a lasting refusal also costs that
  // wait. On failure err holds the last attempt's code; other errors return at once.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    err = GetLastError();
    if (attempt >= 10 || (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace

// Full sharing lets other processes read, write, rename or delete the file while it is being read.
// The limit caps what is asked for, so a limit of 0 opens the file, reads nothing and succeeds.
// The view given to sink is valid only during that call, since buf is reused.
base::Status detail::ReadFilePieces(const std::filesystem::path& path, std::uintmax_t limit,
                        const std::function<base::Status(std::string_view)>& sink) {
  detail::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return base::Fail(detail::LastError("open " + Q(path)));
  char buf[65536];
  std::uintmax_t total = 0;
  while (total < limit) {
    const std::uintmax_t room = limit - total;
    const DWORD want = room < sizeof buf ? static_cast<DWORD>(room) : static_cast<DWORD>(sizeof buf);
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, want, &got, nullptr)) return base::Fail(detail::LastError("read " + Q(path)));
    if (got == 0) break;
    total += got;
    if (auto st = sink(std::string_view(buf, got)); !st) return st;
  }
  return base::Ok();
}

base::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::WinError("write " + Q(path), ERROR_DISK_FULL));
  auto sibling = detail::TempSibling(path);
  if (!sibling) return std::unexpected(sibling.error());
  const std::filesystem::path& tmp = *sibling;
  {
    // The handle shares nothing, so it must be closed before the file can be renamed or deleted.
    // The enclosing block does this on success, and the reset before DeleteFileW does it on
    // failure.
    detail::Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return base::Fail(detail::LastError("create " + Q(tmp)));
    if (auto st = WriteAll(h.get(), data, tmp); !st) {
      h.reset();
      DeleteFileW(tmp.c_str());
      return st;
    }
  }
  // A read-only target would refuse the replace; the new mode is applied after.
  DWORD attrs = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before testing a bit;
  // otherwise a missing target would look read-only.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // Rename brings the retries and the injected rename fault with it. If it fails, the temporary
  // file is deleted and a read-only target gets its old attributes back, leaving it as it was
  // found.
  if (auto st = Rename(tmp, path); !st) {
    DeleteFileW(tmp.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(path.c_str(), attrs);
    return st;
  }
  ApplyReadOnly(path, mode);
  return base::Ok();
}

base::Status WriteFileNew(const std::filesystem::path& path, std::string_view data, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::WinError("write " + Q(path), ERROR_DISK_FULL));
  {
    // CREATE_NEW fails if the name is taken, and that path returns without deleting anything. Past
    // this point the file is this call's own, so a failed write may remove it.
    detail::Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return base::Fail(detail::LastError("create " + Q(path)));
    if (auto st = WriteAll(h.get(), data, path); !st) {
      h.reset();
      DeleteFileW(path.c_str());
      return st;
    }
  }
  ApplyReadOnly(path, mode);
  return base::Ok();
}

base::Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, int mode) {
  return WriteFileInPlaceFrom(path, [data](const PieceSink& write) { return write(data); }, mode);
}

base::Status WriteFileInPlaceFrom(const std::filesystem::path& path,
                                  const std::function<base::Status(const PieceSink& write)>& fill, int mode) {
  if (detail::TakeWriteFault()) return base::Fail("write " + Q(path) + ": injected failure");
  if (detail::DiskFull()) return base::Fail(detail::WinError("write " + Q(path), ERROR_DISK_FULL));
  detail::Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return base::Fail(detail::LastError("open " + Q(path)));
  // OPEN_ALWAYS keeps the content of an existing file. The file pointer is still at 0 here, so
  // setting the end of file drops all of it; without this, a shorter new text would be followed by
  // the old tail.
  if (!SetEndOfFile(h.get())) return base::Fail(detail::LastError("truncate " + Q(path)));
  // An error from fill returns at once: the pieces already written stay in the file, and the mode
  // is not applied.
  if (auto st = fill([&h, &path](std::string_view piece) { return WriteSome(h.get(), piece, path); }); !st) return st;
  if (!FlushFileBuffers(h.get())) return base::Fail(detail::LastError("flush " + Q(path)));
  h.reset();
  ApplyReadOnly(path, mode);
  return base::Ok();
}

// The mode is ignored here. The is_directory check makes sure that success means a folder is
// really there.
base::Status CreateDirs(const std::filesystem::path& path, int) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Fail(FromEc("mkdir " + Q(path), ec));
  if (!std::filesystem::is_directory(path, ec)) return base::Fail("mkdir " + Q(path) + ": not a folder");
  return base::Ok();
}

base::Status SetMode(const std::filesystem::path& path, int mode) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return base::Fail(detail::LastError("chmod " + Q(path)));
  ApplyReadOnly(path, mode);
  return base::Ok();
}

base::Status Remove(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(detail::LastError("remove " + Q(path)));
  // Win32 has separate calls for folders and files. RemoveDirectoryW takes only an empty folder,
  // so a filled one comes back as an error.
  BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return base::Fail(detail::LastError("remove " + Q(path)));
  return base::Ok();
}

// Deletes depth first, since a folder must be empty before it can go. A path that is already
// missing is success, at the top as well as for an entry that vanishes during the walk. The first
// failure stops the work, leaving what was deleted so far deleted.
base::Status RemoveAllNoFollow(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(detail::WinError("remove " + Q(path), err));
  }
  // DeleteFileW refuses a read-only file, so the attribute is cleared first.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path / L"*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        // These two entries name the folder itself and its parent; following them would recurse
        // without end or climb out of the tree.
        if (name == L"." || name == L"..") continue;
        if (auto r = RemoveAllNoFollow(path / name); !r) {
          FindClose(h);
          return r;
        }
      } while (FindNextFileW(h, &fd));
      // An open search handle can keep the folder from being removed, so it is closed before
      // RemoveDirectoryW.
      FindClose(h);
    }
  }
  // A junction or directory link is a folder entry: RemoveDirectory drops the
  // link, never its target.
  const BOOL ok = dir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) return base::Fail(detail::LastError("remove " + Q(path)));
  return base::Ok();
}

base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (detail::TakeRenameFault()) return base::Fail("rename " + Q(from) + " to " + Q(to) + ": injected failure");
  DWORD err = 0;
  if (!MoveReplace(from, to, err)) return base::Fail(detail::WinError("rename " + Q(from) + " to " + Q(to), err));
  return base::Ok();
}

bool Exists(const std::filesystem::path& path) noexcept {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Result<std::uint64_t> FileSize(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return base::Fail(detail::LastError("stat " + Q(path)));
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Fail("stat " + Q(path) + ": is a folder");
  // The size comes in two 32-bit halves. The high half is widened before the shift so its bits are
  // not lost: high 1 and low 1073741824 give 5368709120, which is 5 GiB.
  return (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

}  // namespace orvid::sys
