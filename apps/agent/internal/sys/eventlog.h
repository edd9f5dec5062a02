// The Windows event log: registering an event source in the Application log
// and writing entries. The stand-in appends entries to eventlog.txt under the
// stand-in root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys::eventlog {

// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>:
// EventMessageFile (expandable) and TypesSupported (error, warning, information).
[[nodiscard]] base::Status InstallSource(const std::string& source, const std::string& message_file);
[[nodiscard]] base::Status RemoveSource(const std::string& source);

class Log {
 public:
  virtual ~Log() = default;
  virtual void Info(std::uint32_t id, const std::string& text) = 0;
  virtual void Warning(std::uint32_t id, const std::string& text) = 0;
  virtual void Error(std::uint32_t id, const std::string& text) = 0;
};
// Closed when the pointer goes.
[[nodiscard]] base::Result<std::unique_ptr<Log>> Open(const std::string& source);

}  // namespace orvid::sys::eventlog
