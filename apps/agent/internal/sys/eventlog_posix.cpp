/*
 * Appends event entries as text lines to one shared file. Info, Warning and Error differ only in
 * the type word they hand to Write, which opens the file anew for each entry, so Open itself
 * touches no file.
 */
#include <fstream>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/sys/eventlog.h"
#include "internal/sys/known_folders.h"

namespace orvid::sys::eventlog {

namespace {
std::mutex g_mu;
class FileLog final : public Log {
 public:
  explicit FileLog(std::string source) : source_(std::move(source)) {}
  void Info(std::uint32_t id, const std::string& text) override { Write("information", id, text); }
  void Warning(std::uint32_t id, const std::string& text) override { Write("warning", id, text); }
  void Error(std::uint32_t id, const std::string& text) override { Write("error", id, text); }

 private:
  void Write(const char* type, std::uint32_t id, const std::string& text) {
    // Shared by all logs in the process. Declared before the stream, the lock is released after
    // the stream has flushed and closed, so lines from different threads do not mix.
    std::lock_guard lk(g_mu);
    std::ofstream out(StandInRoot() / "eventlog.txt", std::ios::app);
    out << base::FormatRFC3339UTC(base::Now()) << ' ' << source_ << ' ' << type << ' ' << id << ' ' << text << '\n';
  }
  std::string source_;
};
}  // namespace

base::Result<std::unique_ptr<Log>> Open(const std::string& source) {
  return std::unique_ptr<Log>(new FileLog(source));
}

}  // namespace orvid::sys::eventlog
