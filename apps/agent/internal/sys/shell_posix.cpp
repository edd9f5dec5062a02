#include <cstdio>

#include "internal/sys/testing_hooks.h"

namespace orvid::sys::detail {

// Outside test builds the stand-in has nothing to hand a document to; it says
// so on stderr and reports success like a shell that accepted the request.
int PlatformShellRun(const ShellRequest& request) {
  std::fprintf(stderr, "shell %s: %s %s\n", request.verb.empty() ? "open" : request.verb.c_str(),
               request.file.c_str(), request.parameters.c_str());
  if (request.exit_code) *request.exit_code = -1;  // nothing ran to wait for
  return 42;
}

}  // namespace orvid::sys::detail
