// Checks the portable parser and builder against the system's own parser.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "internal/base/cmdline.h"
#include "internal/base/cmdline_cases_test.h"
#include "internal/base/utf.h"

namespace orvid::base {
namespace {

// Splits with the system parser and returns UTF-8. A failed call gives an empty list, which then
// shows up as a mismatch.
std::vector<std::string> SystemSplit(const std::string& line) {
  int argc = 0;
  std::wstring wide = Widen(line);
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  // The array and its strings are one block, so one call frees both, after the copies are made.
  LocalFree(argv);
  return out;
}

TEST(CmdlineWin, AgreesWithCommandLineToArgvW) {
  for (const auto& args : CommandLineRoundTripCases()) {
    std::string line = BuildWindowsCommandLine(args);
    EXPECT_EQ(SystemSplit(line), args) << line;
  }
  // No empty line here: for that the system call returns the running program's path, while the
  // portable parser returns an empty list.
  for (const char* line : {R"(C:\x\"y z)", R"("a b"c d)", R"(p a\\\"b "c\\" d\e)", "p  \t x\t\ty  ",
                           R"(p "" "a""b")", R"(p """" x)", R"(p """""" y)", R"(p "unterminated arg)", R"(p a"b"c" d)"}) {
    EXPECT_EQ(SplitWindowsCommandLine(line), SystemSplit(line)) << line;
  }
}

}  // namespace
}  // namespace orvid::base
