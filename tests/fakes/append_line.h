// One append to a record file shared by several fake processes at once.
//
// A stream opened for append (the C runtime's "a") seeks to the end and then
// writes: two processes that do so together write at one offset and one line
// is lost (measured under Wine: about one in two hundred lines with two
// writers). Under Wine even a handle opened for FILE_APPEND_DATA alone loses
// lines that way, so the write is made under a lock on the file.
#pragma once

#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvid_fake {

// Appends data in one write; false when the file cannot be opened or the
// write fell short.
inline bool AppendLocked(const std::filesystem::path& path, std::string_view data) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A byte far past any record's end: the lock guards the append, not data.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFF0u;
  at.OffsetHigh = 0x7FFFFFFF;
  const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
  DWORD wrote = 0;
  const bool ok = WriteFile(h, data.data(), DWORD(data.size()), &wrote, nullptr) && wrote == data.size();
  if (locked) UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  return ok;
#else
  // O_APPEND makes each write land at the end on its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
#endif
}

}  // namespace orvid_fake
