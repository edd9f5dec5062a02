// Minimal stand-in until the Windows service subsystem lands.
#include "internal/winsvc/winsvc.h"

#include <fmt/format.h>

namespace orvid::winsvc {

// The same text as the real service gives when it was started by hand.
base::Status Run() {
  return base::Fail(fmt::format("not running as Windows service — use services.msc / sc start {}", kServiceName));
}

base::Status Install(const std::filesystem::path& exe) {
  // An empty path is tested first, so this mistake gets its own message although both ways fail.
  if (exe.empty()) return base::Fail("service install: empty executable path");
  return base::Fail("service install: not available in this build");
}

base::Status Start() { return base::Fail("service start: not available in this build"); }

}  // namespace orvid::winsvc
