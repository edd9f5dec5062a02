// Shared by the recording fakes of Windows tools: arguments in UTF-8, the
// folder where a fake keeps its record and state, and the record itself.
//
// Record folder: ORVID_FAKE_DIR when set, else "orvid-fakes" beside the fake's
// own executable (in a Wine prefix: C:\windows\system32\orvid-fakes). Each call
// appends "--- <tool>" and one argument per line to <tool>.log there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "append_line.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvid_fake {

inline std::string Narrow(const wchar_t* w) {
#ifdef _WIN32
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
#else
  (void)w;
  return {};
#endif
}

inline std::filesystem::path U8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string Env(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  return v ? Narrow(v) : std::string();
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

inline std::filesystem::path SelfDir(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::filesystem::path(argv0).parent_path() : p.parent_path();
#endif
}

inline std::filesystem::path RecordDir(const char* argv0) {
  std::string env = Env("ORVID_FAKE_DIR");
  std::filesystem::path self = SelfDir(argv0);
  // The PowerShell fake also stands in its own folder, system32\WindowsPowerShell\v1.0:
  // it records beside the other fakes.
  if (self.filename() == "v1.0" && self.parent_path().filename() == "WindowsPowerShell") {
    self = self.parent_path().parent_path();
  }
  std::filesystem::path dir = env.empty() ? self / "orvid-fakes" : U8(env);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

inline void Record(const std::filesystem::path& dir, const std::string& tool, const std::vector<std::string>& args) {
  std::string rec = "--- " + tool + "\n";
  for (const auto& a : args) rec += a + "\n";
  AppendLocked(dir / (tool + ".log"), rec);
}

inline bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace orvid_fake

// Each fake defines FakeMain(args, argv0).
int FakeMain(const std::vector<std::string>& args, const char* argv0);

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(orvid_fake::Narrow(argv[i]));
  return FakeMain(args, "");
}
#else
int main(int argc, char** argv) { return FakeMain(std::vector<std::string>(argv + 1, argv + argc), argv[0]); }
#endif
