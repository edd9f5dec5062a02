// The text of a Windows system error code, as FormatMessage gives it in
// English (for log lines and error values).
#pragma once

#include <cstdint>
#include <string>

namespace orvid::sys {

// "The system cannot find the file specified." for 2; "error N" for a code
// the system has no text for. The stand-in knows the texts of the codes that
// the shell and process starts report.
std::string SystemErrorText(std::uint32_t code);

// The thread's last error behind a result of ShellRunCode (shell.h): a
// negated system error as such, an SE_ERR_* code as the error ShellExecute
// set with it.
inline std::uint32_t ShellCodeLastError(int code) {
  if (code < 0) return static_cast<std::uint32_t>(-code);
  switch (code) {
    case 0: return 8;                                // out of memory or resources
    case 26: return 32;                              // SE_ERR_SHARE: ERROR_SHARING_VIOLATION
    case 27: case 31: return 1155;                   // SE_ERR_ASSOCINCOMPLETE, SE_ERR_NOASSOC: ERROR_NO_ASSOCIATION
    case 28: case 29: case 30: return 1156;          // SE_ERR_DDE*: ERROR_DDE_FAIL
    case 32: return 1157;                            // SE_ERR_DLLNOTFOUND: ERROR_DLL_NOT_FOUND
    default: return static_cast<std::uint32_t>(code);  // 2, 3, 5, 8, 11 are system errors already
  }
}

}  // namespace orvid::sys
