/*
 * Asks Windows for the English text of an error code, trims it to fit a log line, and falls back
 * to "error N" when there is none.
 */
#include <windows.h>

#include "internal/base/utf.h"
#include "internal/sys/syserr.h"

namespace orvid::sys {

std::string SystemErrorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0,
                     nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    // n leaves out the terminating NUL.
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = base::Narrow(w);
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER hands over memory from LocalAlloc.
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace orvid::sys
