// The fake's windows, following the real program:
//   main window: class FLUTTER_RUNNER_WIN32_WINDOW, title "RustDesk";
//   --connect ID [--password P], --connect ID@host?key=.., rustdesk://..:
//        handed as a rustdesk:// link to an open main window (any, hidden or
//        not), then exit at once (1 for the bare link form); with none open
//        the process becomes the main app (hidden main window plus session
//        window) and ends when its last session window closes;
//   session windows: class RustdeskMultiWindow, made untitled, then
//        "Remote Desktop - RustDesk", then "<label> - Remote Desktop - RustDesk"
//        of the selected tab. With tabs on (the program's default) a link the
//        main app takes opens a new tab in the open session window and selects
//        it; with tabs off each link has a window of its own. <label> is the
//        peer's ID, "<ID>@<hostname>" once a session to it has stored the
//        hostname in peers\<ID>.toml (every session here stores one);
//   --cm: the incoming prompt, a process of its own started by --server on the
//        first "prompt": always on top by itself, no taskbar button, top right;
//        "RustDesk - Connection Manager", then "<peer> - RustDesk" (switch
//        "peer", default 123456789). Each new request (another "peer") brings
//        it to the front again. On "accept" it minimises itself and stays;
//        on "leave" (the last client gone) it hides; on "close" it goes. It
//        journals {"event": "topmost_lost"} if someone takes its topmost state.
//   --fake-list-windows: journals every top-level window (class, title, pid,
//        visible, topmost) for the fake's own tests.
// Tabs: the program's local option enable-open-new-connections-in-tabs in
// RustDesk_local.toml [options], read once when the main app starts (on
// unless 'N'). The switch tabs (bool) stands for an option that did not
// take and wins over the file.
// A session window whose last tab closes goes, or is hidden and kept with
// the switch hide_empty (the program's choice is not known).
// The main app ends with -1 when its in-process server is told to close
// (main_closed, set by the caller's pipe); a second plain start finds its
// main window, restores it and ends with 1.
// A --connect handed over prints `send "<link>"` on its standard output.
// The prompt's label is the peer's alias on this PC (peers\<ID>.toml alias)
// or its ID, with "@<hostname>" when this PC has a peer file for it.
// Switches: close (all), close_session (the session windows), close_tab and
// select_tab (a peer's ID), tabs, hide_empty.
#include "fake_windows.h"

#include "append_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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
  orvid_fake::AppendLocked(P(path), j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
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

// The program's two window classes, registered once.
HINSTANCE Classes() {
  static const HINSTANCE inst = [] {
    HINSTANCE i = GetModuleHandleW(nullptr);
    for (const wchar_t* c : {kMainClass, kSessionClass}) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.hInstance = i;
      wc.lpszClassName = c;
      RegisterClassW(&wc);
    }
    return i;
  }();
  return inst;
}

HWND Make(const wchar_t* cls, const std::string& title, bool show) {
  HWND h = CreateWindowExW(0, cls, Widen(title).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                           Classes(), nullptr);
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

std::string Str(const json& c, const char* k) {
  return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : std::string();
}

// The peer files beside the config, where a session stores the hostname.
std::filesystem::path PeersDir() {
  json c = Control();
  std::string roaming = Env("APPDATA");
  if (c.contains("known_folders") && c["known_folders"].is_object() && c["known_folders"].contains("roaming") &&
      c["known_folders"]["roaming"].is_string())
    roaming = c["known_folders"]["roaming"].get<std::string>();
  return P(roaming) / "RustDesk" / "config" / "peers";
}

std::string StoredHostname(const std::string& peer) {
  std::ifstream f(PeersDir() / (peer + ".toml"), std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("hostname = '", 0) == 0) {
      std::string v = line.substr(12);
      return v.substr(0, v.find('\''));
    }
  }
  return {};
}

void StoreHostname(const std::string& peer) {
  std::error_code ec;
  std::filesystem::create_directories(PeersDir(), ec);
  std::ofstream f(PeersDir() / (peer + ".toml"), std::ios::binary | std::ios::trunc);
  f << "[info]\nhostname = 'pc-" << peer << "'\n";
}

// A value of key in a TOML file of the config folder, quotes removed; empty
// when none. Enough for the fake's own files and the agent's edits.
std::string ConfigValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream f(file, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    std::string t = line.substr(a);
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = t.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k.size() >= 2 && (k[0] == '\'' || k[0] == '"')) k = k.substr(1, k.size() - 2);
    if (k != key) continue;
    std::string v = t.substr(eq + 1);
    const size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    v = v.substr(b);
    if (!v.empty() && (v[0] == '\'' || v[0] == '"')) return v.substr(1, v.find(v[0], 1) - 1);
    return v.substr(0, v.find_first_of(" \t#"));
  }
  return {};
}

// The local option, as the main app reads it at its start.
bool TabsOption() {
  return ConfigValue(PeersDir().parent_path() / "RustDesk_local.toml", "enable-open-new-connections-in-tabs") != "N";
}

// The prompt's label: the alias this PC gave the caller, else its ID; its
// hostname only from a peer file of this PC.
std::string PromptLabel(const std::string& peer) {
  const std::filesystem::path f = PeersDir() / (peer + ".toml");
  std::error_code ec;
  if (!std::filesystem::exists(f, ec)) return peer;
  const std::string alias = ConfigValue(f, "alias"), host = ConfigValue(f, "hostname");
  return (alias.empty() ? peer : alias) + (host.empty() ? "" : "@" + host);
}

std::string Label(const std::string& peer) {
  const std::string host = StoredHostname(peer);
  return host.empty() ? peer : peer + "@" + host;
}

// One session window and its tabs. A tab's label is read when the tab is
// opened or selected.
struct Tab {
  std::string peer, label;
};
struct SessionWindow {
  HWND h = nullptr;
  std::vector<Tab> tabs;
  size_t selected = 0;
  bool titled = false;  // "Remote Desktop - RustDesk" set
};

void Retitle(const SessionWindow& w) {
  const std::string t = w.tabs.empty() ? "Remote Desktop - RustDesk" : w.tabs[w.selected].label + " - Remote Desktop - RustDesk";
  SetWindowTextW(w.h, Widen(t).c_str());
}

size_t FindTab(const SessionWindow& w, const std::string& peer) {
  for (size_t i = 0; i < w.tabs.size(); ++i) {
    if (w.tabs[i].peer == peer) return i;
  }
  return std::string::npos;
}

// The main app: its main window takes links; each opens a session, in a tab
// of the open session window unless tabs are off.
// cold: started by a --connect, so it ends with its last session window.
// The start is written down once the main window exists: a test that waits
// for it may hand a link over at once.
int MainApp(bool cold, const std::string& first_link, const json& start, const std::atomic<bool>* closed) {
  HWND main = Make(kMainClass, "RustDesk", !cold);
  Journal(start);
  std::vector<SessionWindow> wins;
  if (!first_link.empty()) g_links.push_back(first_link);
  bool had = false, killed = false;
  const bool tabs_file = TabsOption();
  Loop([&] {
    const json c = Control();
    if (closed && *closed) {
      killed = true;
      return false;
    }
    // Titles come a tick after the window: first the kind, then the tab's.
    for (auto& w : wins) {
      if (!w.titled) {
        w.titled = true;
        SetWindowTextW(w.h, L"Remote Desktop - RustDesk");
      } else if (!w.tabs.empty()) {
        Retitle(w);
      }
    }
    const bool tabs = c.contains("tabs") && c["tabs"].is_boolean() ? c["tabs"].get<bool>() : tabs_file;
    for (const auto& link : g_links) {
      const std::string peer = PeerOf(link);
      // A hidden window kept after its last tab takes no new one.
      if (!tabs || wins.empty() || wins.back().tabs.empty()) {
        SessionWindow w;
        w.h = Make(kSessionClass, "", true);
        wins.push_back(w);
      }
      // The new tab is selected; the window's title follows on the next tick.
      SessionWindow& w = wins.back();
      w.tabs.push_back({peer, Label(peer)});
      w.selected = w.tabs.size() - 1;
      had = true;
      Event("outbound", {{"peer", peer}, {"tabs", tabs}});
    }
    // The sessions are up: each stores its peer's hostname.
    for (const auto& link : g_links) StoreHostname(PeerOf(link));
    g_links.clear();
    if (const std::string sel = Str(c, "select_tab"); !sel.empty()) {
      for (auto& w : wins) {
        const size_t i = FindTab(w, sel);
        if (i == std::string::npos || i == w.selected) continue;
        w.selected = i;
        w.tabs[i].label = Label(sel);
        Retitle(w);
      }
    }
    if (const std::string gone = Str(c, "close_tab"); !gone.empty()) {
      for (auto& w : wins) {
        const size_t i = FindTab(w, gone);
        if (i == std::string::npos) continue;
        w.tabs.erase(w.tabs.begin() + long(i));
        Event("tab_closed", {{"peer", gone}});
        if (w.tabs.empty()) continue;
        if (w.selected >= i && w.selected > 0) --w.selected;
        w.tabs[w.selected].label = Label(w.tabs[w.selected].peer);
        Retitle(w);
      }
      const bool hide = On(c, "hide_empty");
      std::erase_if(wins, [hide](SessionWindow& w) {
        if (!w.tabs.empty()) return false;
        if (hide) {
          // Kept, hidden, with the title of its last tab.
          if (IsWindowVisible(w.h)) Event("session_window_hidden");
          ShowWindow(w.h, SW_HIDE);
          return false;
        }
        DestroyWindow(w.h);
        return true;
      });
    }
    if (On(c, "close_session") || On(c, "close")) {
      for (auto& w : wins) DestroyWindow(w.h);
      wins.clear();
    }
    if (On(c, "close")) return false;
    // The app ends when no window of a session is left (a hidden one stays).
    return !(cold && had && wins.empty());
  });
  for (auto& w : wins) DestroyWindow(w.h);
  DestroyWindow(main);
  return killed ? -1 : 0;
}

// Shows the prompt above all and asks for the foreground, as it does for
// each new request.
void BringToFront(HWND w) {
  ShowWindow(w, SW_SHOWNORMAL);
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(w);
}

int ConnectionManager() {
  // Always on top by itself, no taskbar button, in the top right corner.
  const int x = GetSystemMetrics(SM_CXSCREEN) - 320;
  HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMainClass, L"RustDesk - Connection Manager",
                           WS_OVERLAPPEDWINDOW, x > 0 ? x : 0, 0, 300, 400, nullptr, nullptr, Classes(), nullptr);
  ShowWindow(w, SW_SHOWNORMAL);
  ShowWindow(w, SW_SHOWNORMAL);
  std::string title = "RustDesk - Connection Manager", peer;
  bool accepted = false, hidden = false, lost = false;
  Loop([&] {
    const json c = Control();
    if (On(c, "close")) return false;
    if (On(c, "prompt")) {
      std::string now = Str(c, "peer");
      if (now.empty()) now = "123456789";
      if (now != peer && !(hidden && On(c, "leave"))) {
        // A new request: its card retitles the window, which comes to the front.
        peer = now;
        title = PromptLabel(peer) + " - RustDesk";
        SetWindowTextW(w, Widen(title).c_str());
        accepted = hidden = false;
        BringToFront(w);
        Event("request", {{"title", title}});
      }
    }
    if (!hidden && IsWindowVisible(w) && !(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST)) {
      if (!lost) Event("topmost_lost", {{"title", title}});
      lost = true;
    }
    if (On(c, "accept") && !peer.empty() && !accepted) {
      accepted = true;
      ShowWindow(w, SW_MINIMIZE);
      Event("session", {{"shown", true}});
    }
    if (On(c, "leave") && !hidden) {
      // The last client is gone: the manager hides and stays for the next one.
      hidden = true;
      ShowWindow(w, SW_HIDE);
      Event("cm_hidden", {{"title", title}});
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
    reinterpret_cast<json*>(l)->push_back({{"class", Narrow(cls)},
                                           {"title", Narrow(title)},
                                           {"pid", long(pid)},
                                           {"visible", bool(IsWindowVisible(h))},
                                           {"topmost", bool(GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST)}});
  }
  return TRUE;
}

// What the forwarding process prints, the password in the link as given.
// A GUI program: only a redirected standard output gets it.
void SendLine(const std::string& link) {
  const std::string line = "send \"" + link + "\"\n";
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n = 0;
  if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, line.data(), DWORD(line.size()), &n, nullptr);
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

bool Run(const std::vector<std::string>& args, json start, bool main_role, int* rc, const std::atomic<bool>* closed) {
#ifdef _WIN32
  if (main_role) {
    start["role"] = "main";
    // A main window of the program is open in this session: it is restored
    // and brought to the front, and this start ends.
    if (HWND open = FindWindowW(kMainClass, L"RustDesk")) {
      DWORD pid = 0;
      GetWindowThreadProcessId(open, &pid);
      ShowWindow(open, SW_RESTORE);
      ShowWindow(open, SW_SHOW);
      SetForegroundWindow(open);
      start["restored"] = long(pid);
      Journal(start);
      *rc = 1;
      return true;
    }
    *rc = MainApp(false, "", start, closed);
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
  std::string target, password;
  bool bare = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connect" && i + 1 < args.size()) target = args[i + 1];
    if (args[i] == "--password" && i + 1 < args.size()) password = args[i + 1];
    if (args[i].rfind("rustdesk://", 0) == 0) target = args[i], bare = true;
  }
  if (target.empty()) return false;
  start["role"] = "connect";
  start["target"] = PeerOf(target);
  // The program's link: the target and the password inserted unescaped.
  std::string link = target;
  if (!bare) {
    link = "rustdesk://connect/" + target;
    if (!password.empty()) link += std::string(target.find('?') == std::string::npos ? "?" : "&") + "password=" + password;
  }
  if (HWND open = FindWindowW(kMainClass, L"RustDesk")) {
    DWORD pid = 0;
    GetWindowThreadProcessId(open, &pid);
    start["handed_to"] = long(pid);
    Journal(start);
    COPYDATASTRUCT cd{0, DWORD(link.size()), const_cast<char*>(link.data())};
    DWORD_PTR res = 0;
    SendMessageTimeoutW(open, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_ABORTIFHUNG, 5000, &res);
    SendLine(link);
    *rc = bare ? 1 : 0;
    return true;
  }
  *rc = MainApp(true, link, start, nullptr);
  return true;
#else
  // No windows here: the roles of the main program stand as they are.
  (void)args, (void)start, (void)main_role, (void)rc, (void)closed;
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
