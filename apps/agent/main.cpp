// Entry point of orvid-agent.exe.
#include <string>
#include <vector>

#include "app.h"
#include "internal/sys/process.h"
#if defined(ORVID_TEST_BUILD) && defined(ORVID_EXE_VERSION)
#include "internal/platform/client.h"
#define ORVID_SET_EXE_VERSION() orvid::platform::OverrideVersionForTesting(ORVID_EXE_VERSION)
#else
#define ORVID_SET_EXE_VERSION() (void)0
#endif

// Tasks that outlived the quit's wait may still run. ExitProcess would kill
// them and then run the DLL and runtime teardown while they are still dying,
// which can crash the exit itself; ending the process at once runs no
// teardown under them. The log is written unbuffered.
#ifdef _WIN32
#include <windows.h>

#include "internal/base/thread_start.h"
#include "internal/base/utf.h"
#include "internal/sys/dll_search.h"

#if defined(ORVID_TEST_BUILD)
#include <string>

// A test build started by the scenario harness (ORVID_TEST_ENTRY_LINE set)
// says first that it reached its entry: an agent that ends before its log
// opens is otherwise silent.
void NoteEntry() {
  if (GetEnvironmentVariableW(L"ORVID_TEST_ENTRY_LINE", nullptr, 0) == 0) return;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const std::string line = "orvid-agent: entered main pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  DWORD n = 0;
  (void)WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}
#else
void NoteEntry() {}
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  NoteEntry();
  // Before anything can load a DLL: every role (service, installer, agent).
  orvid::sys::RestrictDllSearch();
  orvid::base::TrimThreadStack();
  ORVID_SET_EXE_VERSION();
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(orvid::base::Narrow(__wargv[i]));
  orvid::sys::ExitNow(orvid::agent::Main(args));
}
#else
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
#if defined(ORVID_TEST_BUILD)
  if (std::getenv("ORVID_TEST_ENTRY_LINE") != nullptr)
    std::fprintf(stderr, "orvid-agent: entered main pid=%ld\n", static_cast<long>(getpid()));
#endif
  ORVID_SET_EXE_VERSION();
  std::vector<std::string> args(argv + 1, argv + argc);
  orvid::sys::ExitNow(orvid::agent::Main(args));
}
#endif
