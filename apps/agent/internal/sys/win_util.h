// Win32 helpers for sys/*_win.cpp only (includes <windows.h>).
#pragma once

#include <windows.h>

#include <string>

#include "internal/base/error.h"

namespace orvid::sys::detail {

// Turns a Win32 error code into UTF-8 text that ends with the number. Code 5 has the system text
// "Access is denied." plus a line break, which becomes "Access is denied (5)"; a code without
// system text gives "error N (N)".
inline std::string WinMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores its own buffer's address through this argument, hence
  // the cast of &buf; IGNORE_INSERTS leaves %1 marks alone, as no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
    // The first call only measures. n leaves out the terminator, so len does too and text gets no
    // trailing NUL.
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(len > 0 ? len : 0);
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

// "what: message (code)" with the kind that matches the code.
inline base::Error WinError(const std::string& what, DWORD code) {
  std::string text = what + ": " + WinMessage(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return base::Error::Kind(std::string(base::kNotFound), text);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      return base::Error::Kind(std::string(base::kAccessDenied), text);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return base::Error::Kind(std::string(base::kDiskFull), text);
    default:
      return base::Error(text);
  }
}

inline base::Error LastError(const std::string& what) { return WinError(what, GetLastError()); }

class Handle {
 public:
  Handle() = default;
  // Some calls report failure as INVALID_HANDLE_VALUE and others as null; both are stored as null,
  // so one test covers them and neither reaches CloseHandle.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // The old handle is closed first, so h must not be the one already held.
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace orvid::sys::detail
