// The fake's windows as the real program makes them: the main window that
// takes every --connect, the session windows it owns, and the incoming prompt
// of a separate connection-manager process.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fakewin {

// UTF-8 text, paths and the environment, as both fake files take them.
#ifdef _WIN32
inline std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}
inline std::string Env(const char* name) {
  const wchar_t* v = _wgetenv(Widen(name).c_str());
  return v ? Narrow(v) : std::string();
}
inline std::filesystem::path P(const std::string& s) { return std::filesystem::path(Widen(s)); }
#else
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : std::string();
}
inline std::filesystem::path P(const std::string& s) { return std::filesystem::path(s); }
#endif

// Runs the roles whose windows this file owns (--connect and the link forms,
// --cm, the main window, --fake-list-windows). start: the journal line so
// far. Returns false when args name none of them.
// closed: set when the main window's in-process server is told to close (it
// then ends with -1).
bool Run(const std::vector<std::string>& args, nlohmann::json start, bool main_role, int* rc,
         const std::atomic<bool>* closed = nullptr);

// Called on each tick of --server with the current switches: the first
// "prompt" starts the connection manager.
void ServerTick(const nlohmann::json& control);

}  // namespace fakewin
