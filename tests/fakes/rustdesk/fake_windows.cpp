// The fake's windows, following the real program:
//   main window: class FLUTTER_RUNNER_WIN32_WINDOW, title "RustDesk";
//   --connect ID [--password P], --connect ID@host?key=.., rustdesk://..:
//        handed as a rustdesk:// link to an open main window (any, hidden or
//        not), then exit at once (1 for the bare link form); with none open
//        the process becomes the main app (hidden main window plus session
//        window) and ends when its last session window closes;
//   session windows: class RustdeskMultiWindow, "<peer> - Remote Desktop - RustDesk";
//   --cm: the incoming prompt, a process of its own started by --server on the
//        first "prompt": "RustDesk - Connection Manager", then "<peer> - RustDesk"
//        (switch "peer", default 123456789). On "accept" it minimises itself
//        and stays; on "close" it goes.
//   --fake-list-windows: journals every top-level window (class, title, pid,
//        visible) for the fake's own tests.
// Switches: close (all), close_session (the session windows).
#include "fake_windows.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fakewin {
namespace {

using json = nlohmann::json;

#ifdef _WIN32
long OwnPid() { return long(GetCurrentProcessId()); }
#else
long OwnPid() { return long(::getpid()); }
#endif

json Control() {
  const std::string path = Env("ORVID_FAKE_RD_CONTROL");
  if (path.empty()) return json::object();
  std::ifstream f(P(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}
bool On(const json& c, const char* k) { return c.contains(k) && c[k].is_boolean() && c[k].get<bool>(); }

void Journal(const json& j) {
  const std::string path = Env("ORVID_FAKE_RD_JOURNAL");
  if (path.empty()) return;
  std::ofstream f(P(path), std::ios::binary | std::ios::app);
  f << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void Event(const std::string& name, json more = json::object()) {
  more["role"] = "event";
  more["event"] = name;
  more["pid"] = OwnPid();
  Journal(more);
}

// "ID", "ID@host?key=..", "rustdesk://ID@..", "rustdesk://connect/ID": the peer.
std::string PeerOf(std::string target) {
  if (target.rfind("rustdesk://", 0) == 0) target = target.substr(11);
  if (target.rfind("connect/", 0) == 0) target = target.substr(8);
  return target.substr(0, target.find_first_of("@?/"));
}

#ifdef _WIN32
constexpr wchar_t kMainClass[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
constexpr wchar_t kSessionClass[] = L"RustdeskMultiWindow";
std::vector<std::string> g_links;  // handed over by WM_COPYDATA

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(l);
    g_links.emplace_back(static_cast<const char*>(cd->lpData), cd->cbData);
    return TRUE;
  }
  return DefWindowProcW(h, m, w, l);
}

HWND Make(const wchar_t* cls, const std::string& title, bool show) {
  static bool registered = false;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  if (!registered) {
    for (const wchar_t* c : {kMainClass, kSessionClass}) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.hInstance = inst;
      wc.lpszClassName = c;
      RegisterClassW(&wc);
    }
    registered = true;
  }
  HWND h = CreateWindowExW(0, cls, Widen(title).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                           inst, nullptr);
  if (h && show) {
    // The first ShowWindow may take the hidden start's SW_HIDE; the second shows.
    ShowWindow(h, SW_SHOWNORMAL);
    ShowWindow(h, SW_SHOWNORMAL);
  }
  return h;
}

template <class F>
void Loop(F tick) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!tick()) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
}

// The main app: its main window takes links; each opens a session window.
// cold: started by a --connect, so it ends with its last session window.
int MainApp(bool cold, const std::string& first_link) {
  HWND main = Make(kMainClass, "RustDesk", !cold);
  std::vector<HWND> sessions;
  if (!first_link.empty()) g_links.push_back(first_link);
  bool had = false;
  Loop([&] {
    const json c = Control();
    for (const auto& link : g_links) {
      const std::string peer = PeerOf(link);
      sessions.push_back(Make(kSessionClass, peer + " - Remote Desktop - RustDesk", true));
      had = true;
      Event("outbound", {{"peer", peer}});
    }
    g_links.clear();
    if (On(c, "close_session") || On(c, "close")) {
      for (HWND s : sessions) DestroyWindow(s);
      sessions.clear();
    }
    if (On(c, "close")) return false;
    return !(cold && had && sessions.empty());
  });
  DestroyWindow(main);
  return 0;
}

int ConnectionManager() {
  HWND w = Make(kMainClass, "RustDesk - Connection Manager", true);
  bool titled = false, accepted = false, noted = false;
  std::string title = "RustDesk - Connection Manager";
  Loop([&] {
    const json c = Control();
    if (On(c, "close")) return false;
    if (On(c, "prompt") && !titled) {
      const std::string peer = c.contains("peer") && c["peer"].is_string() ? c["peer"].get<std::string>() : "123456789";
      title = peer + " - RustDesk";
      SetWindowTextW(w, Widen(title).c_str());
      titled = true;
    }
    if (!noted && (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST)) {
      noted = true;
      Event("topmost", {{"title", title}});
    }
    if (On(c, "accept") && titled && !accepted) {
      accepted = true;
      ShowWindow(w, SW_MINIMIZE);
      Event("session", {{"shown", true}});
    }
    return true;
  });
  DestroyWindow(w);
  return 0;
}

BOOL CALLBACK ListOne(HWND h, LPARAM l) {
  wchar_t cls[64] = {}, title[256] = {};
  GetClassNameW(h, cls, 64);
  GetWindowTextW(h, title, 256);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (title[0] || wcscmp(cls, kSessionClass) == 0) {
    reinterpret_cast<json*>(l)->push_back(
        {{"class", Narrow(cls)}, {"title", Narrow(title)}, {"pid", long(pid)}, {"visible", bool(IsWindowVisible(h))}});
  }
  return TRUE;
}

void StartCM() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  std::wstring cl = L"\"" + std::wstring(buf, n) + L"\" --cm";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}
#endif

}  // namespace

bool Run(const std::vector<std::string>& args, json start, bool main_role, int* rc) {
#ifdef _WIN32
  if (main_role) {
    start["role"] = "main";
    Journal(start);
    *rc = MainApp(false, "");
    return true;
  }
  if (args.empty()) return false;
  if (args[0] == "--cm") {
    start["role"] = "cm";
    Journal(start);
    *rc = ConnectionManager();
    return true;
  }
  if (args[0] == "--fake-list-windows") {
    json all = json::array();
    EnumWindows(ListOne, reinterpret_cast<LPARAM>(&all));
    start["role"] = "windows";
    start["windows"] = all;
    Journal(start);
    *rc = 0;
    return true;
  }
  std::string target;
  bool bare = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connect" && i + 1 < args.size()) target = args[i + 1];
    if (args[i].rfind("rustdesk://", 0) == 0) target = args[i], bare = true;
  }
  if (target.empty()) return false;
  start["role"] = "connect";
  start["target"] = PeerOf(target);
  const std::string link = target.rfind("rustdesk://", 0) == 0 ? target : "rustdesk://" + target;
  if (HWND open = FindWindowW(kMainClass, L"RustDesk")) {
    DWORD pid = 0;
    GetWindowThreadProcessId(open, &pid);
    start["handed_to"] = long(pid);
    Journal(start);
    COPYDATASTRUCT cd{0, DWORD(link.size()), const_cast<char*>(link.data())};
    DWORD_PTR res = 0;
    SendMessageTimeoutW(open, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_ABORTIFHUNG, 5000, &res);
    *rc = bare ? 1 : 0;
    return true;
  }
  Journal(start);
  *rc = MainApp(true, link);
  return true;
#else
  // No windows here: the roles of the main program stand as they are.
  (void)args, (void)start, (void)main_role, (void)rc;
  return false;
#endif
}

void ServerTick(const json& control) {
#ifdef _WIN32
  static bool started = false;
  if (On(control, "prompt") && !started && !On(control, "close")) {
    started = true;
    StartCM();
  }
#else
  (void)control;
#endif
}

}  // namespace fakewin
