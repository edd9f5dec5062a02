#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <stdlib.h>

#include "internal/base/utf.h"
#include "internal/sys/env.h"

namespace orvid::sys {

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring w = base::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set but empty
  }
  std::wstring buf(n, L'\0');
  for (;;) {
    DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < buf.size()) {
      buf.resize(got);
      return base::Narrow(buf);
    }
    buf.resize(got);  // grew meanwhile
  }
}

namespace {
bool ValidName(std::string_view name) {
  // A leading '=' marks the per-drive folders Windows keeps in the block.
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}
}  // namespace

base::Status SetEnv(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos)
    return base::Fail("invalid environment variable");
  std::wstring n = base::Widen(name), v = base::Widen(value);
  // The C runtime keeps its own copy (getenv, _wgetenv, _wenviron) and passes
  // changes on to the process environment; it cannot hold an empty value (that
  // removes the variable), so the process environment is set after it.
  _wputenv_s(n.c_str(), v.c_str());
  if (!SetEnvironmentVariableW(n.c_str(), v.c_str())) return base::Fail(detail::LastError("set " + std::string(name)));
  return base::Ok();
}

base::Status UnsetEnv(std::string_view name) {
  if (!ValidName(name)) return base::Fail("invalid environment variable name");
  std::wstring n = base::Widen(name);
  if (!SetEnvironmentVariableW(n.c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return base::Fail(detail::LastError("unset " + std::string(name)));
  _wputenv_s(n.c_str(), L"");
  return base::Ok();
}

EnvList Environment() {
  EnvList out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    // Skip the hidden "=C:=C:\..." entries: their name would start with '='.
    size_t eq = entry.find(L'=', 1);
    if (entry.empty() || entry[0] == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(base::Narrow(entry.substr(0, eq)), base::Narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace orvid::sys
