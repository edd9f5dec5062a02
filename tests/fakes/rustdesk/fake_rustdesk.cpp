// A fake of the remote-desktop program, as the agent sees it.
//
// Roles by command line:
//   (none), outside %LOCALAPPDATA%\rustdesk: setup — writes rustdesk.exe (a
//        copy of itself) and librustdesk.dll there, then keeps running with a
//        window (and a child when asked), like a real setup would;
//   (none), inside it: the main window (fake_windows.cpp);
//   --server: stays up; adopts a seeded id when enc_id is absent, else keeps
//        or invents its own and writes enc_id/key_pair; publishes its ID for
//        --get-id; starts the incoming prompt (--cm, fake_windows.cpp) on request;
//   --get-id: prints the ID of the running server of the same profile;
//   --connect ID [--password P], --connect ID@host?key=..., rustdesk://...:
//        under Windows see fake_windows.cpp; elsewhere a process that stays
//        until the session closes;
//   --fake-window TITLE: a window of another program (a browser tab, say).
// A window of the prompt or --fake-window that is put topmost by someone else
// adds a journal line {"role": "event", "event": "topmost", "title": ...}.
// ORVID_FAKE_RD_JOURNAL: a JSON line per start is appended there.
// ORVID_FAKE_RD_CONTROL: a JSON object of scenario switches, re-read while running:
//   start_delay_ms, server_exit_after_ms, ghost_id, numeric_id (bool),
//   get_id ("silent" | "hang"), dll ("slow" | "short"), rewrite_toml (bool),
//   protect_toml (bool), prompt (bool), accept (bool), close (bool), setup_child (bool),
//   close_session (bool: only the outbound session windows close).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_windows.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

#ifdef _WIN32
std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}
fs::path P(const std::string& s) { return fs::path(Widen(s)); }
std::string S(const fs::path& p) { return Narrow(p.wstring()); }
std::string Env(const char* name) {
  const wchar_t* v = _wgetenv(Widen(name).c_str());
  return v ? Narrow(v) : std::string();
}
#else
fs::path P(const std::string& s) { return fs::path(s); }
std::string S(const fs::path& p) { return p.string(); }
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : std::string();
}
#endif

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& s) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

json Control() {
  std::string path = Env("ORVID_FAKE_RD_CONTROL");
  if (path.empty()) return json::object();
  json j = json::parse(ReadText(P(path)), nullptr, false);
  return j.is_object() ? j : json::object();
}

int CInt(const json& c, const char* k) { return c.contains(k) && c[k].is_number() ? c[k].get<int>() : 0; }
bool CBool(const json& c, const char* k) { return c.contains(k) && c[k].is_boolean() && c[k].get<bool>(); }
std::string CStr(const json& c, const char* k) {
  return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : std::string();
}

fs::path ConfigDir() { return P(Env("APPDATA")) / "RustDesk" / "config"; }

// The value of key in the given table ("" for the top level).
std::string TomlValue(const std::string& text, const std::string& table, const std::string& key) {
  std::istringstream in(text);
  std::string line, cur;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    std::string t = line.substr(a);
    if (t[0] == '[') {
      cur = Lower(t);
      continue;
    }
    if (cur != table) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = t.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) continue;
    std::string v = t.substr(eq + 1);
    size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    v = v.substr(b);
    if (v[0] == '\'' || v[0] == '"') {
      size_t e = v.find(v[0], 1);
      return v.substr(1, e == std::string::npos ? std::string::npos : e - 1);
    }
    return v.substr(0, v.find_first_of(" \t#"));
  }
  return {};
}

struct Journal {
  json j = json::object();
  void Write() {
    std::string path = Env("ORVID_FAKE_RD_JOURNAL");
    if (path.empty()) return;
    std::ofstream f(P(path), std::ios::binary | std::ios::app);
    f << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }
};

fs::path SelfPath() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  return fs::path(std::wstring(buf, n));
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
#endif
}

bool PidAlive(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!h) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
#else
  return ::kill(pid_t(pid), 0) == 0;
#endif
}

long OwnPid() {
#ifdef _WIN32
  return long(GetCurrentProcessId());
#else
  return long(::getpid());
#endif
}

void StartSelf(const std::vector<std::string>& args) {
#ifdef _WIN32
  std::wstring cl = L"\"" + SelfPath().wstring() + L"\"";
  for (auto& a : args) cl += L" " + Widen(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  if (fork() == 0) {
    std::vector<std::string> all{S(SelfPath())};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
#endif
}

// --- windows ------------------------------------------------------------------

#ifdef _WIN32
LRESULT CALLBACK WndProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND MakeWindow(const std::string& title, bool show) {
  static bool registered = false;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"FakeRemoteDesktopWnd";
    RegisterClassW(&wc);
    registered = true;
  }
  HWND h = CreateWindowExW(0, L"FakeRemoteDesktopWnd", Widen(title).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300, 200,
                           nullptr, nullptr, inst, nullptr);
  if (h && show) {
    // The first ShowWindow may take the hidden start's SW_HIDE; the second shows.
    ShowWindow(h, SW_SHOWNORMAL);
    ShowWindow(h, SW_SHOWNORMAL);
  }
  return h;
}

void DestroyIf(HWND& h) {
  if (h) DestroyWindow(h);
  h = nullptr;
}

// Journals once that the window was made topmost from outside.
void NoteTopmost(HWND h, const std::string& title, bool& noted) {
  if (!h || noted || !(GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST)) return;
  noted = true;
  Journal ev;
  ev.j = {{"role", "event"}, {"event", "topmost"}, {"title", title}, {"pid", OwnPid()}};
  ev.Write();
}

// Runs until time is up (ms <= 0: long), calling tick every 200 ms.
template <class F>
void Loop(int ms, F tick) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 600000);
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!tick()) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 200, QS_ALLINPUT);
  }
}
#else
using HWND = void*;
HWND MakeWindow(const std::string&, bool) { return nullptr; }
void DestroyIf(HWND& h) { h = nullptr; }
void NoteTopmost(HWND, const std::string&, bool&) {}
template <class F>
void Loop(int ms, F tick) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 600000);
  while (std::chrono::steady_clock::now() < end) {
    if (!tick()) return;
    Sleep(200);
  }
}
#endif

void Output(const std::string& s) {
#ifdef _WIN32
  // A GUI program has no C runtime stdout; the redirected handle is there.
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n = 0;
  if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, s.data(), DWORD(s.size()), &n, nullptr);
#else
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
#endif
}

// --- roles ------------------------------------------------------------------

int Setup(Journal& jr, const json& c) {
  const fs::path dir = P(Env("LOCALAPPDATA")) / "rustdesk";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy_file(SelfPath(), dir / "rustdesk.exe", fs::copy_options::overwrite_existing, ec);
  jr.j["wrote"] = S(dir);
  jr.Write();
  const std::string mode = CStr(c, "dll");
  {
    std::ofstream f(dir / "librustdesk.dll", std::ios::binary | std::ios::trunc);
    if (mode == "short") {
      f << std::string(1000, 'D');
    } else if (mode == "slow") {
      for (int i = 0; i < 40; ++i) {
        f << std::string(512, 'D');
        f.flush();
        Sleep(100);
      }
    } else {
      f << std::string(4096, 'D');
    }
  }
  if (CBool(c, "setup_child")) StartSelf({"--fake-setup-child"});
  HWND w = MakeWindow("RustDesk Setup", true);
  Loop(120000, [] { return true; });
  DestroyIf(w);
  return 0;
}

std::string InventID(const json& c) {
  std::random_device rd;
  unsigned v = 100000000u + rd() % 800000000u;
  return std::to_string(v);
}

int Server(Journal& jr, json c) {
  const fs::path cfg = ConfigDir();
  const fs::path t1 = cfg / "RustDesk.toml", t2 = cfg / "RustDesk2.toml";
  std::string one = ReadText(t1), two = ReadText(t2);
  jr.j["host"] = TomlValue(two, "[options]", "custom-rendezvous-server").empty()
                     ? TomlValue(two, "", "rendezvous_server")
                     : TomlValue(two, "[options]", "custom-rendezvous-server");
  jr.j["relay"] = TomlValue(two, "[options]", "relay-server");
  jr.j["key"] = TomlValue(two, "[options]", "key");
  jr.j["approve_mode"] = TomlValue(two, "[options]", "approve-mode");
  jr.j["verification_method"] = TomlValue(two, "[options]", "verification-method");
  std::string id;
  const std::string seeded = TomlValue(one, "", "id");
  const std::string enc = TomlValue(one, "", "enc_id");
  if (!seeded.empty() && enc.empty() && !CBool(c, "numeric_id")) {
    id = seeded;
  } else if (enc.rfind("fake-", 0) == 0) {
    id = enc.substr(5);
  } else {
    id = InventID(c);
  }
  if (enc.empty() || enc != "fake-" + id) {
    std::string out;
    std::istringstream in(one);
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
      if (skipping) {
        if (line.find(']') != std::string::npos && line.find('[') == std::string::npos) skipping = false;
        continue;
      }
      std::string l = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
      if (l.rfind("enc_id", 0) == 0) continue;
      if (l.rfind("key_pair", 0) == 0) {
        skipping = l.find("]]") == std::string::npos && l.find("[]") == std::string::npos;
        continue;
      }
      out += line + "\n";
    }
    out += "enc_id = 'fake-" + id + "'\nkey_pair = [\n  [1, 2, 3],\n  [4, 5, 6],\n]\n";
    WriteText(t1, out);
  }
  if (CBool(c, "rewrite_toml")) {
    WriteText(t2, "rendezvous_server = 'rs-ny.public.example'\n\n[options]\ncustom-rendezvous-server = 'rs-ny.public.example'\n" +
                      std::string("user-setting = 'kept'\n"));
  }
  if (CBool(c, "protect_toml")) {
    std::error_code ec;
    fs::permissions(t2, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  }
  const std::string reported = CStr(c, "ghost_id").empty() ? id : CStr(c, "ghost_id");
  jr.j["id"] = reported;
  jr.Write();
  WriteText(cfg / "fake_server.id", std::to_string(OwnPid()) + " " + reported + "\n");

  Loop(CInt(c, "server_exit_after_ms"), [&] {
    fakewin::ServerTick(Control());
    return true;
  });
  std::error_code ec;
  fs::remove(cfg / "fake_server.id", ec);
  return 0;
}

int GetID(Journal& jr, const json& c) {
  const std::string mode = CStr(c, "get_id");
  if (mode == "hang") {
    jr.Write();
    Sleep(60000);
    return 0;
  }
  std::string text = ReadText(ConfigDir() / "fake_server.id");
  std::istringstream in(text);
  long pid = 0;
  std::string id;
  in >> pid >> id;
  if (pid <= 0 || !PidAlive(pid)) id.clear();
  jr.j["id"] = id;
  jr.Write();
  if (mode == "silent" || id.empty()) return id.empty() ? 1 : 0;
  Output(id + "\n");
  return 0;
}

int Connect(Journal& jr, const std::vector<std::string>& args) {
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connect" && i + 1 < args.size()) target = args[i + 1];
    if (args[i].rfind("rustdesk://", 0) == 0) target = args[i].substr(11);
  }
  target = target.substr(0, target.find_first_of("@?/"));
  jr.j["target"] = target;
  jr.Write();
  HWND w = MakeWindow(target + " - RustDesk Remote Desktop", true);
  Loop(120000, [] {
    json c = Control();
    return !CBool(c, "close") && !CBool(c, "close_session");
  });
  DestroyIf(w);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  json c = Control();
  if (int d = CInt(c, "start_delay_ms"); d > 0) Sleep(d);
  Journal jr;
  jr.j["pid"] = OwnPid();
  jr.j["time"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  jr.j["argv"] = args;
  std::error_code ec;
  jr.j["cwd"] = S(fs::current_path(ec));
  json env = json::object();
  for (const char* k : {"USERPROFILE", "HOME", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH"}) env[k] = Env(k);
  jr.j["env"] = env;
  jr.j["exe"] = S(SelfPath());

  if (args.size() >= 2 && args[0] == "--fake-window") {
    jr.j["role"] = "window";
    jr.j["title"] = args[1];
    jr.Write();
    HWND w = MakeWindow(args[1], true);
    bool noted = false;
    Loop(120000, [&] {
      NoteTopmost(w, args[1], noted);
      return !CBool(Control(), "close");
    });
    DestroyIf(w);
    return 0;
  }
  if (!args.empty() && args[0] == "--fake-setup-child") {
    Loop(120000, [] { return true; });
    return 0;
  }
  if (args.empty()) {
    const fs::path own = SelfPath().parent_path();
    const fs::path copy = P(Env("LOCALAPPDATA")) / "rustdesk";
    if (Lower(S(own.lexically_normal())) != Lower(S(copy.lexically_normal()))) {
      jr.j["role"] = "setup";
      return Setup(jr, c);
    }
    if (int rc = 0; fakewin::Run(args, jr.j, true, &rc)) return rc;
    jr.j["role"] = "main";
    jr.Write();
    HWND w = MakeWindow("RustDesk", true);
    Loop(120000, [] { return !CBool(Control(), "close"); });
    DestroyIf(w);
    return 0;
  }
  // Windows command lines may leave trailing blanks on an argument.
  std::string first = args[0];
  while (!first.empty() && first.back() == ' ') first.pop_back();
  if (first == "--server") {
    jr.j["role"] = "server";
    return Server(jr, c);
  }
  if (first == "--get-id") {
    jr.j["role"] = "get-id";
    return GetID(jr, c);
  }
  if (int rc = 0; fakewin::Run(args, jr.j, false, &rc)) return rc;
  jr.j["role"] = "connect";
  return Connect(jr, args);
}

}  // namespace

#ifdef _WIN32
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  return Run(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
#endif

// The setup payload must be over 1,000,000 bytes; this keeps the fake there.
extern "C" {
__attribute__((used)) const volatile unsigned char fake_rustdesk_padding[1100000] = {1};
}
