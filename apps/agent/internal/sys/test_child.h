// Tests run their own executable as a child: SysChild.Run acts on the mode in
// ORVID_SYS_CHILD and is skipped otherwise.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"

namespace orvid::sys::testchild {

inline constexpr const char* kModeEnv = "ORVID_SYS_CHILD";

// A command that runs this test executable in the given child mode.
inline Command SelfCommand(const std::string& mode, const EnvList& extra = {},
                           const std::string& test = "SysChild.Run") {
  Command cmd;
  auto exe = ExecutablePath();
  cmd.program = exe ? exe->string() : std::string();
  cmd.args = {"--gtest_filter=" + test};
  EnvList env = Environment();
  // The child runs one test of this program: its report must not take the
  // place of the whole program's.
  std::erase_if(env, [](const auto& kv) { return kv.first == kModeEnv || kv.first == "GTEST_OUTPUT"; });
  env.emplace_back(kModeEnv, mode);
  for (const auto& kv : extra) env.push_back(kv);
  cmd.env = env;
  return cmd;
}

// The text after "tag=" up to the end of its line in a child's output.
inline std::string Field(const std::string& output, const std::string& tag) {
  size_t p = output.find(tag + "=");
  if (p == std::string::npos) return {};
  p += tag.size() + 1;
  size_t e = output.find_first_of("\r\n", p);
  return output.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace orvid::sys::testchild
