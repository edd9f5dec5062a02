/*
 * Gives tests file and environment state that is undone by destructors. TempDir makes its
 * directory on construction and deletes the whole tree on destruction. ScopedEnv saves the old
 * value through GetEnvU8 and writes both the new and the restored value through SetEnvU8, which
 * have one version for Windows and one for other systems. The environment belongs to the whole
 * process, so nested scopes on one variable must end in reverse order.
 */
#include "testing/helpers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace orvid::testing {
namespace {
// Keeps folder names distinct when two are made within one clock tick of the same process.
std::atomic<int> g_seq{0};

#ifdef _WIN32
std::optional<std::string> GetEnvU8(const std::string& name) {
  std::wstring w(name.begin(), name.end());
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  // The size query counts the terminator, so a variable set to an empty value gives 1 and only a
  // failed lookup gives 0.
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  // The second call returns the length without the terminator: for "abc" n goes from 4 to 3, and
  // the resize drops the extra null.
  buf.resize(n);
  int len = WideCharToMultiByte(CP_UTF8, 0, buf.data(), (int)buf.size(), nullptr, 0, nullptr, nullptr);
  std::string out(len, '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf.data(), (int)buf.size(), out.data(), len, nullptr, nullptr);
  return out;
}
void SetEnvU8(const std::string& name, const std::optional<std::string>& value) {
  auto widen = [](const std::string& s) {
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(len, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), len);
    return w;
  };
  std::wstring n = widen(name);
  if (value) {
    std::wstring v = widen(*value);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
    // getenv reads the C runtime's own copy of the environment, so that is updated as well.
    _wputenv_s(n.c_str(), v.c_str());
  } else {
    SetEnvironmentVariableW(n.c_str(), nullptr);
    _wputenv_s(n.c_str(), L"");
  }
}
#else
std::optional<std::string> GetEnvU8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
void SetEnvU8(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}
#endif
}  // namespace

TempDir::TempDir() {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
  auto pid = GetCurrentProcessId();
#else
  auto pid = getpid();
#endif
  path_ = std::filesystem::temp_directory_path() /
          ("orvid-test-" + std::to_string(pid) + "-" + std::to_string(stamp) + "-" + std::to_string(g_seq++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; what could
  // not be deleted stays behind.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = GetEnvU8(name_);
  SetEnvU8(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnvU8(name_, old_); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::filesystem::path& p, const std::string& data) {
  // An ofstream does not create missing folders, so the parents have to exist first.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace orvid::testing
