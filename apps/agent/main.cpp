// Entry point of orvid-agent.exe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/base/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(orvid::base::Narrow(__wargv[i]));
  int code = orvid::agent::Main(args);
  std::fflush(nullptr);
  // Tasks that outlived the wait may still run. ExitProcess would kill them
  // and then run the DLL and runtime teardown while they are still dying,
  // which can crash the exit itself; ending the process at once runs no
  // teardown under them. The log is written unbuffered and stdio is flushed
  // above.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = orvid::agent::Main(args);
  std::fflush(nullptr);
  std::_Exit(code);
}
#endif
