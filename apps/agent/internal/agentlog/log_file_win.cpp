/*
 * Implements the log file on the C runtime's descriptors. Open shares the file with other readers
 * and writers, Append writes in pieces until the data is gone, and ReadShared reads through a
 * descriptor of its own.
 */
#include "internal/agentlog/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>

namespace orvid::agentlog {

std::unique_ptr<LogFile> LogFile::Open(const std::filesystem::path& path, bool truncate) {
  // Shared for reading and writing so tails can be read while the agent runs.
  int flags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  // The permission bits matter only when the call creates the file.
  int fd = _wsopen(path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() { _close(fd_); }

bool LogFile::Append(std::string_view data) {
  while (!data.empty()) {
    // _write returns an int, so a piece is kept to 1 GiB, whose length still fits as a positive
    // result.
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    int n = _write(fd_, data.data(), chunk);
    // Zero counts as failure too, since a write that makes no progress would repeat forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LogFile::Sync() { _commit(fd_); }

bool LogFile::Replace(std::string_view data) {
  // In append mode the next write goes to the new end, offset 0.
  if (_chsize_s(fd_, 0) != 0) return false;
  return Append(data);
}

std::optional<std::string> ReadShared(const std::filesystem::path& path) {
  int fd = _wsopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    int n = _read(fd, buf, sizeof buf);
    if (n < 0) {
      _close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  _close(fd);
  return out;
}

}  // namespace orvid::agentlog
