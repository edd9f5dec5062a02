/*
 * Runs one request through ShellExecuteExW, waits for the program if its exit code is wanted, and
 * folds the outcome into one number.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <objbase.h>
#include <shellapi.h>

#include "internal/base/utf.h"
#include "internal/sys/testing_hooks.h"

namespace orvid::sys::detail {

int PlatformShellRun(const ShellRequest& request) {
  // Named variables because info keeps bare pointers into them during the call.
  std::wstring verb = base::Widen(request.verb), file = base::Widen(request.file),
               params = base::Widen(request.parameters), dir = request.workdir.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC has the call finish its work before COM is shut down below; NOCLOSEPROCESS is what
  // fills hProcess.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (request.exit_code ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = verb.empty() ? nullptr : verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = request.show;
  // COM may be needed by the handler; S_FALSE / RPC_E_CHANGED_MODE are fine.
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL ok = ShellExecuteExW(&info);
  // Saved before CoUninitialize can change it.
  DWORD err = ok ? 0 : GetLastError();
  if (SUCCEEDED(co)) CoUninitialize();
  if (ok && request.exit_code) {
    *request.exit_code = -1;
    // There is no process when, say, a running program took the document; the code stays -1.
    if (info.hProcess) {
      DWORD exit = 0;
      if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &exit))
        *request.exit_code = static_cast<int>(exit);
      CloseHandle(info.hProcess);
    }
  }
  if (ok) {
    auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
    return code > 32 ? static_cast<int>(code) : 42;
  }
  auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
  if (code > 0 && code <= 32) return static_cast<int>(code);
  // A declined elevation prompt reports ERROR_CANCELLED; ShellExecute calls it 5.
  if (err == ERROR_CANCELLED) return SE_ERR_ACCESSDENIED;
  if (err == ERROR_NO_ASSOCIATION) return SE_ERR_NOASSOC;
  if (err <= 32) return static_cast<int>(err);
  // Negated to stay clear of the success range: error 193 returns -193, while error 2 returned 2
  // above.
  return -static_cast<int>(err);
}

}  // namespace orvid::sys::detail
