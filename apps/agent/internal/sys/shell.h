// The shell's execute function: open a file or URL, start a program with a
// verb such as "runas" (the elevation prompt).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

struct ShellRequest {
  std::string verb;        // "open", "runas", ...; empty: the default verb
  std::string file;        // program, document or URL
  std::string parameters;  // one command-line text
  std::filesystem::path workdir;
  int show = 1;  // SW_SHOWNORMAL
  // When set, a started program is waited for and its exit code stored here
  // (-1 when the shell gave no process to wait for).
  int* exit_code = nullptr;
};

// Not named ShellExecute: <windows.h> defines that as a macro. The result
// follows ShellExecute: above 32 is success, otherwise an SE_ERR_* code (5
// when the user declined the elevation prompt) or a negated system error.
int ShellRunCode(const ShellRequest& request);
// ShellRunCode as a status: "ShellExecute <verb> <file> failed (code N)".
[[nodiscard]] base::Status ShellRun(const ShellRequest& request);
// Opens a file or URL with its associated program.
[[nodiscard]] base::Status ShellOpen(const std::string& target);

#ifdef ORVID_TEST_BUILD
namespace testing {
// While intercepting, requests are recorded and not executed (on Windows too);
// they report the injected code, or success. The stand-in always records.
void InterceptShell(bool on);
std::vector<ShellRequest> ShellCalls();
void ClearShellCalls();
// The next request reports this code (<= 32).
void FailNextShellExecute(int code);
// What an intercepted request that waits reports as its program's exit code
// (0 until set; ClearShellCalls resets it).
void SetShellExitCode(int code);
}  // namespace testing
#endif

}  // namespace orvid::sys
