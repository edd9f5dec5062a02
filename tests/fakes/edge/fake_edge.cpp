// Fake browser for tests. Arguments are logged, one start per line: the pid,
// then each argument, separated by tabs, to $ORVID_FAKE_EDGE_LOG (else
// <user-data-dir>/fake-edge.log). The first start of a user-data folder is
// its instance; a later start appends its address to fake-edge.handoff there
// and exits, and the instance opens a window for it. "--fake-headless" keeps
// an instance without windows. The instance ends when its last window closes
// or after $ORVID_FAKE_EDGE_LIFETIME_MS (default 60000).
//
// Windows: real top-level windows of class Chrome_WidgetWin_1. Natively each
// "window" is a line "<pid>" appended to fake-edge.windows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "append_line.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

// Parse fills this before LogStart and Run, which build their paths from it.
std::string g_profile;
std::vector<std::string> g_args;
bool g_headless = false;

std::string HandoffPath() { return g_profile + "/fake-edge.handoff"; }

int Pid() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The record is built in memory and appended by one call, so starts that share a log do not mix
// their fields.
void LogStart() {
  std::string path = Env("ORVID_FAKE_EDGE_LOG");
  if (path.empty()) path = g_profile + "/fake-edge.log";
  std::ostringstream f;
  f << Pid();
  for (const auto& a : g_args) f << '\t' << a;
  f << '\n';
  orvid_fake::AppendLocked(path, f.str());
}

std::string UrlArg() {
  // Searching from the back makes the last argument without a leading "--" win: "--x a b" gives
  // "b".
  for (auto it = g_args.rbegin(); it != g_args.rend(); ++it) {
    if (it->rfind("--", 0) != 0) return *it;
  }
  return "about:blank";
}

// Addresses handed over since the last call.
std::vector<std::string> TakeHandoffs() {
  std::vector<std::string> out;
  std::ifstream f(HandoffPath(), std::ios::binary);
  if (!f) return out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty()) out.push_back(line);
  }
  // Windows does not delete a file this stream still holds open, so it is closed before the
  // removal that keeps an address from being taken twice.
  f.close();
  std::remove(HandoffPath().c_str());
  return out;
}

void HandOff() {
  orvid_fake::AppendLocked(HandoffPath(), UrlArg() + "\n");
}

// Text that does not start with a number becomes 0 through atol, which ends the instance at its
// first deadline check.
long LifetimeMs() {
  std::string v = Env("ORVID_FAKE_EDGE_LIFETIME_MS");
  return v.empty() ? 60000 : std::atol(v.c_str());
}

#ifdef _WIN32
std::string Narrow(const wchar_t* w) {
  // With length -1 the count includes the terminating null: "abc" gives 4, and the string gets 3.
  // A failed call (0) and empty text (1) both end as an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// Raised for each window created and lowered on WM_DESTROY; reaching 0 ends the message loop. A
// headless start posts no quit until a handed-over window has opened and closed.
int g_windows = 0;

LRESULT CALLBACK WndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    if (--g_windows <= 0) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

void OpenWindow(const std::string& url) {
  HWND h = CreateWindowExW(0, L"Chrome_WidgetWin_1", Widen(url).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 320,
                           200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (h != nullptr) {
    ++g_windows;
    ShowWindow(h, SW_SHOWNORMAL);
  }
}

// Folds separators and ASCII case, so C:\Tmp\P and c:/tmp/p both become c__tmp_p and meet at one
// mutex.
std::wstring MutexName() {
  std::string key;
  for (char c : g_profile) key += (c == '\\' || c == '/' || c == ':') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::hash<std::string> hash;
  return L"Local\\OrvidFakeEdge-" + std::to_wstring(hash(key));
}

int Run() {
  // The mutex's existence marks the instance; nobody waits on it. GetLastError has to follow
  // directly, before another call replaces its value. The handle stays open so that the name lasts
  // as long as the process.
  HANDLE m = CreateMutexW(nullptr, FALSE, MutexName().c_str());
  if (m != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    HandOff();
    return 0;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  RegisterClassW(&wc);
  if (!g_headless) OpenWindow(UrlArg());
  // A timer without a window posts WM_TIMER to this thread's queue, waking GetMessageW for the
  // deadline and handoffs even when no window gets input.
  SetTimer(nullptr, 1, 200, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LifetimeMs());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) {
      if (std::chrono::steady_clock::now() > end) break;
      for (const auto& url : TakeHandoffs()) OpenWindow(url);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
#else
// Nothing here closes a window, so a native instance runs until its lifetime is over.
void OpenWindow(const std::string&) {
  orvid_fake::AppendLocked(g_profile + "/fake-edge.windows", std::to_string(Pid()) + "\n");
}

int Run() {
  // The lock belongs to the open descriptor and goes when the process ends, so a lock file left
  // behind does not block the next start. LOCK_NB makes a second start fail at once and hand off
  // instead of waiting.
  int fd = ::open((g_profile + "/fake-edge.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    HandOff();
    return 0;
  }
  if (!g_headless) OpenWindow(UrlArg());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LifetimeMs());
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& url : TakeHandoffs()) OpenWindow(url);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
#endif

void Parse() {
  for (const auto& a : g_args) {
    // 16 is the length of "--user-data-dir=". When the switch is repeated, the last one wins.
    if (a.rfind("--user-data-dir=", 0) == 0) g_profile = a.substr(16);
    if (a == "--fake-headless") g_headless = true;
  }
  if (g_profile.empty()) g_profile = ".";
}

}  // namespace

#ifdef _WIN32
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) g_args.push_back(Narrow(argv[i]));
  Parse();
  LogStart();
  return Run();
}
#else
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_args.push_back(argv[i]);
  Parse();
  LogStart();
  return Run();
}
#endif
