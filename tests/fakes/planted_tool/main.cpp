// A program planted under a Windows tool's name (schtasks.exe, cmd.exe, ...)
// in a folder the user can write. It never does the tool's work; it only
// leaves "<its file name>.ran" beside itself, with its arguments, so a test
// can see that it was started.
#include <fstream>
#include <string>
#include <vector>

#include "fake_record.h"

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  auto dir = orvid_fake::SelfDir(argv0);
#ifdef _WIN32
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  auto name = std::filesystem::path(std::wstring(buf, n)).filename();
#else
  auto name = std::filesystem::path(argv0).filename();
#endif
  std::string rec = "---\n";
  for (const auto& a : args) rec += a + "\n";
  orvid_fake::AppendLocked(dir / (name.string() + ".ran"), rec);
  return 0;
}
