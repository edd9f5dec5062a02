#include "internal/sys/process.h"

#include "internal/base/utf.h"

namespace orvid::sys {

Command ToolCommand(const std::string& name, std::vector<std::string> args) {
  Command c;
  auto path = WindowsToolPath(name);
  c.program = path ? base::PathU8(*path) : name;
  c.args = std::move(args);
  return c;
}

}  // namespace orvid::sys
