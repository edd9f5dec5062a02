#include <windows.h>

#include <string>
#include <vector>

#include "internal/base/cmdline.h"
#include "internal/base/utf.h"

namespace orvid::agent {

// This process's arguments without the program name.
std::vector<std::string> uiProcessArgs() {
  std::vector<std::string> all = base::SplitWindowsCommandLine(base::Narrow(GetCommandLineW()));
  if (!all.empty()) all.erase(all.begin());
  return all;
}

}  // namespace orvid::agent
