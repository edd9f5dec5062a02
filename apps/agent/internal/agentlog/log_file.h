// An append-only, unbuffered log file handle (mode 0600, not inherited by
// child processes). Every method ignores failures and reports only success.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvid::agentlog {

class LogFile {
 public:
  // truncate: empty the file if it exists.
  static std::unique_ptr<LogFile> Open(const std::filesystem::path& path, bool truncate);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool Append(std::string_view data);
  void Sync();
  // Empties the file and writes data; the handle stays in append mode.
  bool Replace(std::string_view data);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

// The whole file, read while this or another process may be appending to it;
// nullopt when it cannot be opened or read.
std::optional<std::string> ReadShared(const std::filesystem::path& path);

}  // namespace orvid::agentlog
