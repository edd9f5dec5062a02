/*
 * Implements the log file on POSIX descriptors. A handle from Open owns its descriptor until it is
 * destroyed, and ReadShared uses a descriptor of its own, so reading does not disturb a writer.
 */
#include "internal/agentlog/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvid::agentlog {

std::unique_ptr<LogFile> LogFile::Open(const std::filesystem::path& path, bool truncate) {
  // O_APPEND puts each write at the current end of the file; Replace relies on it to start at
  // offset 0 after truncating.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() { ::close(fd_); }

bool LogFile::Append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LogFile::Sync() { ::fsync(fd_); }

bool LogFile::Replace(std::string_view data) {
  if (::ftruncate(fd_, 0) != 0) return false;
  return Append(data);
}

std::optional<std::string> ReadShared(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what was already collected.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvid::agentlog
