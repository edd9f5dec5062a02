// Entry point of orvid-agent.exe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#if defined(ORVID_TEST_BUILD) && defined(ORVID_EXE_VERSION)
#include "internal/platform/client.h"
#define ORVID_SET_EXE_VERSION() orvid::platform::OverrideVersionForTesting(ORVID_EXE_VERSION)
#else
#define ORVID_SET_EXE_VERSION() (void)0
#endif

#ifdef _WIN32
#include <windows.h>

#include "internal/base/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ORVID_SET_EXE_VERSION();
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(orvid::base::Narrow(__wargv[i]));
  int code = orvid::agent::Main(args);
  std::fflush(nullptr);
  // Tasks that outlived the wait may still run. ExitProcess would kill them
  // and then run the DLL and runtime teardown while they are still dying,
  // which can crash the exit itself; ending the process at once runs no
  // teardown under them. The log is written unbuffered and stdio is flushed
  // above. The other threads end first, as in ExitProcess (a null process
  // handle means all threads but this one): ended with them still running,
  // Wine's own exit could crash under them.
  using NtTerminateProcessFn = LONG(WINAPI*)(HANDLE, LONG);
  if (auto nt_terminate = reinterpret_cast<NtTerminateProcessFn>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtTerminateProcess")))) {
    nt_terminate(nullptr, static_cast<LONG>(code));
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}
#else
int main(int argc, char** argv) {
  ORVID_SET_EXE_VERSION();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = orvid::agent::Main(args);
  std::fflush(nullptr);
  std::_Exit(code);
}
#endif
