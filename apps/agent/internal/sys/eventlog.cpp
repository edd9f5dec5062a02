/*
 * Registers and removes an event source by editing its registry key under the Application log.
 * InstallSource and RemoveSource both get the key from SourceKey, so they act on the same place.
 */
#include "internal/sys/eventlog.h"

#include "internal/sys/registry.h"

namespace orvid::sys::eventlog {

namespace {
registry::Key SourceKey(const std::string& source) {
  return {registry::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source};
}
}  // namespace

base::Status InstallSource(const std::string& source, const std::string& message_file) {
  const auto key = SourceKey(source);
  // An existing source is left untouched, so installing twice fails instead of replacing the first
  // registration's message file.
  if (registry::KeyExists(key)) return base::Fail("event source " + source + " already exists");
  if (auto st = registry::SetExpandString(key, "EventMessageFile", message_file); !st) return st;
  // EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE
  return registry::SetDWord(key, "TypesSupported", 0x7);
}

base::Status RemoveSource(const std::string& source) { return registry::DeleteTree(SourceKey(source)); }

}  // namespace orvid::sys::eventlog
