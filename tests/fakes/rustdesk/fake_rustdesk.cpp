// A fake of the remote-desktop program, as the agent sees it.
//
// Roles by command line and place:
//   any arguments, with no librustdesk.dll beside the exe: the setup (packer).
//        It unpacks into %LOCALAPPDATA%\rustdesk (the folder is first removed
//        when its meta.toml holds another build stamp), writes meta.toml after
//        the last file, starts the unpacked rustdesk.exe with its own
//        arguments and exits at once;
//   (none), inside the image: the main window "RustDesk". Elevated and not
//        installed, it first starts a hidden --portable-service child; with
//        the pipe free it hosts the server in-process;
//   --server: takes the pipe \\.\pipe\RustDesk\query, loads both files
//        once and never re-reads them. Its first registration saves both
//        from memory (the key confirmed, the NAT type); a serial update from
//        the rendezvous server saves RustDesk2.toml again later. A rendezvous
//        server that holds the ID for another machine (UUID mismatch) makes,
//        a round trip after the start or at a later registration,
//        it take a random ID of 1000000000..1999999999 and save it. With the
//        pipe held it sends Close to the holder (a holder of the same exe
//        exits -1) and exits -1 itself;
//        It also starts taskkill /F /IM RuntimeBroker_rustdesk.exe (Windows)
//        and a --check-hwcodec-config child that ends by itself (switch
//        hwcodec_ms);
//   --get-id: prints the ID: the running server's, else the file's (made and
//        saved when there is none);
//   --version: prints 1.4.9;
//   the main window, --connect and the link forms, --cm (the incoming
//        prompt, started by --server on request): fake_windows.cpp;
//   --connect ID [--password P], --connect ID@host?key=..., rustdesk://...:
//        under Windows see fake_windows.cpp; elsewhere a process that stays
//        until the session closes;
//   --fake-window TITLE: a window of another program (a browser tab, say).
// Saves of RustDesk.toml: a plain password becomes "00" + base64 of the
// fake's own reversible sealing; a plain id is adopted only while enc_id is
// empty and then left out for enc_id; unknown top-level keys are dropped; a
// file that does not parse leaves an empty config (new ID, key pair, no
// password). RustDesk2.toml keeps rendezvous_server, nat_type, serial and
// [options].
// A window of the prompt or --fake-window that is put topmost by someone else
// adds a journal line {"role": "event", "event": "topmost", "title": ...}.
// ORVID_FAKE_RD_JOURNAL: a JSON line per start is appended there.
// ORVID_FAKE_RD_CONTROL: a JSON object of scenario switches, re-read while running:
//   start_delay_ms, server_exit_after_ms, dll ("short"), data ("slow"),
//   stamp (the setup's build stamp), known_folders ({"roaming", "local"}),
//   uuid_mismatch (true: the ID a server starts with is another machine's;
//   or the ID, or a list of IDs, held for another machine; met at a
//   registration, a rendezvous round trip after the start and again at each
//   later one, a later one adding {"role": "event", "event": "uuid_mismatch"}),
//   rendezvous_ms (the round trip, and the pace of registrations; 200),
//   ip, machine_uid (what the rendezvous server's records see of the PC:
//   see RendezvousRefuses),
//   serial_update_ms (when the serial update comes after a start; 3000),
//   hwcodec_ms (how long the codec probe child lives; 1500),
//   get_id_silent (bool: --get-id writes no line), get_id_late (bool: started
//   through cmd, --get-id writes its line only after cmd has gone: see
//   HandOverLate),
//   prompt (bool), peer, accept (bool), leave (bool), close (bool),
//   close_session, close_tab, select_tab, tabs: see fake_windows.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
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

#include "append_line.h"
#include "fake_windows.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using fakewin::Env;
using fakewin::P;
#ifdef _WIN32
using fakewin::Narrow;
using fakewin::Widen;
std::string S(const fs::path& p) { return Narrow(p.wstring()); }
#else
std::string S(const fs::path& p) { return p.string(); }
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

// The program finds both folders through the known-folder API, not these
// variables. Whether Windows moves those folders for a child whose profile
// variables point elsewhere is open; until it is settled the fake follows
// the variables, as the agent expects.
// The switch known_folders {"roaming": ..., "local": ...} plays a Windows
// that does not follow them: the folders named there are used instead.
json Control();
std::string KnownFolder(const char* which, const char* var) {
  json c = Control();
  if (c.contains("known_folders") && c["known_folders"].is_object() && c["known_folders"].contains(which) &&
      c["known_folders"][which].is_string())
    return c["known_folders"][which].get<std::string>();
  return Env(var);
}
fs::path ConfigDir() { return P(KnownFolder("roaming", "APPDATA")) / "RustDesk" / "config"; }
fs::path ImageDir() { return P(KnownFolder("local", "LOCALAPPDATA")) / "rustdesk"; }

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
    // Copies write at once (a main window and its service): one locked append each.
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // A line that did not land says so where the setup's watcher looks.
    if (!orvid_fake::AppendLocked(P(path), line)) std::fprintf(stderr, "fake_rustdesk: journal %s not written\n", path.c_str());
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
  if (::kill(pid_t(pid), 0) != 0) return false;
  // An ended child its parent has not reaped yet is no longer running.
  std::string st = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = st.rfind(')');
  return !(rp != std::string::npos && rp + 2 < st.size() && st[rp + 2] == 'Z');
#endif
}

long OwnPid() {
#ifdef _WIN32
  return long(GetCurrentProcessId());
#else
  return long(::getpid());
#endif
}

// A start that did not happen is journaled: waiting on the started copy would
// only say it never came.
void NoteFailedStart(const fs::path& exe, long error) {
  Journal jr;
  jr.j["role"] = "start-failed";
  jr.j["exe"] = S(exe);
  jr.j["error"] = error;
  jr.Write();
}

// What the setup saw of the copy it started: its process ID and where its
// output went, then, when it ended before its first journal line or did not
// write one in time, its exit code or that it still runs.
void NoteStart(const fs::path& exe, long pid, const std::string& output) {
  Journal jr;
  jr.j["role"] = "started";
  jr.j["exe"] = S(exe);
  jr.j["child_pid"] = pid;
  jr.j["output"] = output;
  jr.Write();
}

// Starts exe with args, no console window, extra variables added to this
// process's environment. watch (the setup's start of its copy, with a
// journal): the copy's output goes to a file beside the journal, and the
// start waits until the copy journaled, ended, or 15 s passed.
void StartExe(const fs::path& exe, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& extra = {}, bool watch = false) {
  const std::string journal = Env("ORVID_FAKE_RD_JOURNAL");
  if (journal.empty()) watch = false;
#ifdef _WIN32
  for (auto& [k, v] : extra) SetEnvironmentVariableW(Widen(k).c_str(), Widen(v).c_str());
  std::wstring cl = L"\"" + exe.wstring() + L"\"";
  for (auto& a : args) cl += L" " + Widen(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = exe.parent_path().wstring();
  std::string output;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (watch) {
    output = journal + ".child-" + std::to_string(OwnPid()) + ".out";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(P(output).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      si.dwFlags |= STARTF_USESTDHANDLES;
      si.hStdInput = nullptr;
      si.hStdOutput = out;
      si.hStdError = out;
    }
  }
  const DWORD flags = CREATE_NO_WINDOW | (watch ? CREATE_SUSPENDED : 0);
  if (CreateProcessW(nullptr, cl.data(), nullptr, nullptr, out != INVALID_HANDLE_VALUE, flags, nullptr, dir.c_str(),
                     &si, &pi)) {
    if (watch) {
      const long child = long(pi.dwProcessId);
      NoteStart(exe, child, output);
      ResumeThread(pi.hThread);
      // Any line of the copy's (its windows journal on their own) will do.
      auto journaled = [&] {
        std::istringstream in(ReadText(P(journal)));
        for (std::string line; std::getline(in, line);) {
          json j = json::parse(line, nullptr, false);
          if (!j.is_object()) continue;
          auto pid = j.find("pid");
          if (pid != j.end() && pid->is_number_integer() && pid->get<long>() == child) return true;
        }
        return false;
      };
      bool seen = false;
      for (int i = 0; i < 300 && !(seen = journaled()); ++i) {
        if (WaitForSingleObject(pi.hProcess, 50) != WAIT_TIMEOUT) {
          seen = journaled();
          break;
        }
      }
      if (!seen) {
        DWORD code = 0;
        Journal jr;
        jr.j["role"] = "start-unanswered";
        jr.j["child_pid"] = long(pi.dwProcessId);
        if (GetExitCodeProcess(pi.hProcess, &code)) {
          jr.j["exit_code"] = long(code);
          jr.j["running"] = code == STILL_ACTIVE;
        }
        jr.Write();
      }
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    NoteFailedStart(exe, long(GetLastError()));
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
#else
  if (pid_t pid = fork(); pid < 0) {
    NoteFailedStart(exe, long(errno));
  } else if (pid > 0) {
    if (watch) NoteStart(exe, long(pid), "");
  } else if (pid == 0) {
    for (auto& [k, v] : extra) setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all{S(exe)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
#endif
}

bool Elevated() {
#ifdef _WIN32
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  bool ok = GetTokenInformation(tok, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated;
  CloseHandle(tok);
  return ok;
#else
  return Env("ORVID_STANDIN_ELEVATED") == "1";
#endif
}

// The program's machine-wide install test.
bool Installed() {
  const std::string pf = Env("ProgramFiles");
  std::error_code ec;
  return !pf.empty() && fs::exists(P(pf) / "RustDesk" / "RustDesk.exe", ec);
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

// --- the files ------------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(v >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64[(v << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

bool UnB64(const std::string& in, std::string& out) {
  out.clear();
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* f = std::strchr(kB64, c);
    if (!f || !c) return false;
    v = (v << 6) | unsigned(f - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 255);
    }
  }
  return true;
}

// The fake's own reversible sealing in the program's "00" form: a version
// byte, a random nonce, the text mixed with it. A fresh seal differs each time.
std::string Seal(const std::string& plain) {
  std::random_device rd;
  std::string raw(1, '\x01');
  for (int i = 0; i < 4; ++i) raw += char(rd() & 255);
  for (size_t i = 0; i < plain.size(); ++i) raw += char(plain[i] ^ raw[1 + i % 4] ^ 0x5a);
  return "00" + B64(raw);
}

bool Unseal(const std::string& text, std::string& plain) {
  std::string raw;
  if (text.rfind("00", 0) != 0 || !UnB64(text.substr(2), raw) || raw.size() < 5 || raw[0] != '\x01') return false;
  plain.clear();
  for (size_t i = 5; i < raw.size(); ++i) plain += char(raw[i] ^ raw[1 + (i - 5) % 4] ^ 0x5a);
  return true;
}

struct TomlFile {
  bool ok = true;
  // table ("" for the top level) -> key -> the value's text as written
  std::map<std::string, std::map<std::string, std::string>> tables;
  std::vector<std::string> order;  // tables in the order met
};

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a);
}

// A small reader that fails where the program's reader fails on the agent's
// files: a key twice in a table, a line that is no key, no table and no
// comment, an open string.
TomlFile ParseToml(const std::string& text) {
  TomlFile t;
  t.order.push_back("");
  std::istringstream in(text);
  std::string line, table;
  while (std::getline(in, line)) {
    std::string l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      if (l.back() != ']') return TomlFile{false, {}, {}};
      table = Trim(l.substr(1, l.size() - 2));
      if (!t.tables.count(table)) t.order.push_back(table);
      t.tables[table];
      continue;
    }
    size_t eq = l.find('=');
    if (eq == std::string::npos) return TomlFile{false, {}, {}};
    std::string k = Trim(l.substr(0, eq)), v = Trim(l.substr(eq + 1));
    k = Unquote(k);
    if (k.empty() || v.empty()) return TomlFile{false, {}, {}};
    if (v[0] == '[') {
      int depth = 0;
      auto count = [&](const std::string& x) {
        for (char c : x) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      };
      count(v);
      while (depth > 0 && std::getline(in, line)) {
        v += "\n" + line;
        count(line);
      }
      if (depth != 0) return TomlFile{false, {}, {}};
    } else if (v[0] == '\'' || v[0] == '"') {
      size_t e = v.find(v[0], 1);
      if (e == std::string::npos) return TomlFile{false, {}, {}};
      v = v.substr(0, e + 1);
    } else {
      v = Trim(v.substr(0, v.find('#')));
    }
    auto& tab = t.tables[table];
    if (tab.count(k)) return TomlFile{false, {}, {}};
    tab[k] = v;
  }
  return t;
}

std::string Quote(const std::string& v) { return v.find('\'') == std::string::npos ? "'" + v + "'" : "\"" + v + "\""; }

// Saves through a temporary file renamed over the target, as the program does.
bool SaveFile(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.parent_path() / (p.stem().string() + "." + std::to_string(OwnPid()) + "_tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  fs::rename(tmp, p, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

std::string InventID() {
  std::random_device rd;
  unsigned v = 100000000u + rd() % 800000000u;
  return std::to_string(v);
}

// The ID taken on a UUID mismatch.
std::string GhostID() {
  std::random_device rd;
  return std::to_string(1000000000u + rd() % 1000000000u);
}

// The rendezvous server holds id for another machine.
bool TakenElsewhere(const json& c, const std::string& id) {
  if (!c.contains("uuid_mismatch")) return false;
  const json& m = c["uuid_mismatch"];
  if (m.is_boolean()) return m.get<bool>();
  if (m.is_string()) return Lower(m.get<std::string>()) == Lower(id);
  if (m.is_array()) {
    for (const auto& x : m) {
      if (x.is_string() && Lower(x.get<std::string>()) == Lower(id)) return true;
    }
  }
  return false;
}

// A new signing key pair, as the program makes one when the file has none:
// the secret key (64 bytes) and the public key (32), each an array of
// integers one a line.
std::string InventKeyPair() {
  std::random_device rd;
  std::string out = "[\n";
  for (int n : {64, 32}) {
    out += "    [\n";
    for (int i = 0; i < n; ++i) out += "    " + std::to_string(rd() & 255) + ",\n";
    out += "],\n";
  }
  return out + "]";
}

// The public key of a key pair as the rendezvous server stores it: the
// second array, blanks left out.
std::string PublicKey(const std::string& key_pair) {
  std::string flat;
  for (char ch : key_pair) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') flat += ch;
  }
  const size_t second = flat.find("],[");
  return second == std::string::npos ? flat : flat.substr(second + 2);
}

// The rendezvous server's record per ID: the UUID (the machine UID), the IP
// address and the public key of the registration it took. A known ID that
// comes from another IP with another key is refused with UUID_MISMATCH;
// otherwise the record takes the new registration. The records are kept in
// fake-rd-rendezvous.json beside the control file (the server outlives any
// one start of the program); switches ip (the PC's address, "192.0.2.10")
// and machine_uid ("fake-machine-uid"). Without a control file there is no
// record and nothing is refused.
fs::path RendezvousFile() {
  const std::string c = Env("ORVID_FAKE_RD_CONTROL");
  return c.empty() ? fs::path() : P(c).parent_path() / "fake-rd-rendezvous.json";
}

// True when the server refuses id from this PC with key_pair.
bool RendezvousRefuses(const json& c, const std::string& id, const std::string& key_pair) {
  const fs::path f = RendezvousFile();
  if (f.empty() || id.empty()) return false;
  json recs = json::parse(ReadText(f), nullptr, false);
  if (!recs.is_object()) recs = json::object();
  const std::string ip = CStr(c, "ip").empty() ? "192.0.2.10" : CStr(c, "ip");
  const std::string uid = CStr(c, "machine_uid").empty() ? "fake-machine-uid" : CStr(c, "machine_uid");
  const std::string pk = PublicKey(key_pair);
  const std::string key = Lower(id);
  if (recs.contains(key) && recs[key].is_object()) {
    const json& r = recs[key];
    if (r.value("ip", "") != ip && r.value("pk", "") != pk) return true;
  }
  recs[key] = {{"uuid", uid}, {"ip", ip}, {"pk", pk}};
  const fs::path tmp = f.parent_path() / (f.filename().string() + "." + std::to_string(OwnPid()));
  WriteText(tmp, recs.dump(1));
  std::error_code ec;
  fs::rename(tmp, f, ec);
  return false;
}

std::string InventSalt() {
  const char a[] = "23456789abcdefghijkmnpqrstuvwxyz";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 32; ++i) s += a[rd() % 32];
  return s;
}

// RustDesk.toml as one process holds it in memory.
struct Config1 {
  std::string id, password, salt, key_pair, key_confirmed;
  std::string enc_id_text, password_text;  // as loaded, reused while unchanged
  bool reset = false;                      // the file did not parse
  bool dirty = false;                      // loading changed something
};

Config1 LoadConfig1(const fs::path& path) {
  Config1 c;
  TomlFile t = ParseToml(ReadText(path));
  if (!t.ok) {
    c.reset = true;
    t = TomlFile{};
  }
  auto& top = t.tables[""];
  auto get = [&](const char* k) { return top.count(k) ? Unquote(top[k]) : std::string(); };
  const std::string enc = get("enc_id"), plain_id = get("id");
  std::string dec;
  if (!enc.empty() && Unseal(enc, dec) && !dec.empty()) {
    c.id = dec;
    c.enc_id_text = enc;
  } else if (enc.empty() && !plain_id.empty() && plain_id.rfind("00", 0) != 0) {
    c.id = plain_id;
    c.dirty = true;
  } else {
    c.id = InventID();
    c.dirty = true;
  }
  c.password = get("password");
  if (c.password.rfind("00", 0) == 0 && Unseal(c.password, dec)) {
    c.password_text = c.password;
    c.password = dec;
  }
  if (c.password.size() > 128) c.password.clear();
  c.salt = get("salt");
  c.key_pair = top.count("key_pair") ? top["key_pair"] : std::string();
  if (c.key_pair.empty()) {
    c.key_pair = InventKeyPair();
    c.dirty = true;
  }
  c.key_confirmed = top.count("key_confirmed") ? top["key_confirmed"] : "false";
  return c;
}

// A whole-file rewrite from memory: the plain id is left out for enc_id and
// a plain password is sealed.
void SaveConfig1(const fs::path& path, Config1& c) {
  std::string dec;
  if (c.enc_id_text.empty() || !Unseal(c.enc_id_text, dec) || dec != c.id) c.enc_id_text = Seal(c.id);
  if (c.password.empty()) {
    c.password_text.clear();
  } else if (c.password_text.empty() || !Unseal(c.password_text, dec) || dec != c.password) {
    c.password_text = Seal(c.password);
  }
  std::string out = "enc_id = " + Quote(c.enc_id_text) + "\n";
  out += "password = " + Quote(c.password_text) + "\n";
  if (!c.salt.empty()) out += "salt = " + Quote(c.salt) + "\n";
  out += "key_pair = " + c.key_pair + "\n";
  out += "key_confirmed = " + c.key_confirmed + "\n";
  SaveFile(path, out);
}

// RustDesk2.toml: only its known top-level keys and [options] survive a save.
struct Config2 {
  std::map<std::string, std::string> top, options;
};

Config2 LoadConfig2(const fs::path& path) {
  Config2 c;
  TomlFile t = ParseToml(ReadText(path));
  if (!t.ok) return c;
  for (const char* k : {"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices"}) {
    if (t.tables[""].count(k)) c.top[k] = t.tables[""][k];
  }
  c.options = t.tables["options"];
  return c;
}

void SaveConfig2(const fs::path& path, const Config2& c) {
  std::string out;
  for (auto& [k, v] : c.top) out += k + " = " + v + "\n";
  out += "\n[options]\n";
  for (auto& [k, v] : c.options) out += Quote(k).substr(0, 0) + k + " = " + v + "\n";
  SaveFile(path, out);
}

std::string Option(const Config2& c, const char* k) {
  auto it = c.options.find(k);
  return it == c.options.end() ? std::string() : Unquote(it->second);
}

// --- the machine-wide pipe ---------------------------------------------------------

// The program's IPC pipe is one name for the whole machine and answers only a
// peer running the same exe. Natively the machine is the folder of the control
// file, so that scenarios running side by side do not meet.
#ifdef _WIN32
const wchar_t kPipe[] = L"\\\\.\\pipe\\RustDesk\\query";

struct PipeHold {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::atomic<bool> closed{false};
};

bool TakePipe(PipeHold& hold) {
  hold.h = CreateNamedPipeW(kPipe, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (hold.h == INVALID_HANDLE_VALUE) return false;
  std::thread([&hold] {
    const std::string self = Lower(S(SelfPath()));
    for (;;) {
      if (ConnectNamedPipe(hold.h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        char buf[4096];
        DWORD n = 0;
        if (ReadFile(hold.h, buf, sizeof buf, &n, nullptr)) {
          std::string msg(buf, n);
          if (msg.rfind("close ", 0) == 0 && Lower(msg.substr(6)) == self) hold.closed = true;
        }
        DisconnectNamedPipe(hold.h);
      } else {
        Sleep(100);
      }
    }
  }).detach();
  return true;
}

void SendClose() {
  for (int i = 0; i < 2; ++i) {
    HANDLE f = CreateFileW(kPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW(kPipe, 1000)) continue;
      return;
    }
    const std::string msg = "close " + S(SelfPath());
    DWORD n = 0;
    WriteFile(f, msg.data(), DWORD(msg.size()), &n, nullptr);
    CloseHandle(f);
    return;
  }
}
void ReleasePipe(PipeHold&) {}
#else
fs::path PipeDir() {
  const std::string c = Env("ORVID_FAKE_RD_CONTROL");
  return c.empty() ? fs::path("/tmp") : P(c).parent_path();
}

struct PipeHold {
  bool held = false;
  std::atomic<bool> closed{false};
};

bool TakePipe(PipeHold& hold) {
  const fs::path f = PipeDir() / "fake-rd-pipe.holder";
  std::istringstream in(ReadText(f));
  long pid = 0;
  in >> pid;
  if (pid > 0 && pid != OwnPid() && PidAlive(pid)) return false;
  WriteText(f, std::to_string(OwnPid()) + "\n" + S(SelfPath()) + "\n");
  hold.held = true;
  std::thread([&hold] {
    const fs::path req = PipeDir() / ("fake-rd-pipe.close." + std::to_string(OwnPid()));
    for (;;) {
      std::error_code ec;
      if (fs::exists(req, ec)) {
        if (Lower(Trim(ReadText(req))) == Lower(S(SelfPath()))) hold.closed = true;
        fs::remove(req, ec);
      }
      Sleep(100);
    }
  }).detach();
  return true;
}

void SendClose() {
  std::istringstream in(ReadText(PipeDir() / "fake-rd-pipe.holder"));
  long pid = 0;
  in >> pid;
  if (pid > 0 && PidAlive(pid)) WriteText(PipeDir() / ("fake-rd-pipe.close." + std::to_string(pid)), S(SelfPath()));
}

void ReleasePipe(PipeHold& hold) {
  if (!hold.held) return;
  const fs::path f = PipeDir() / "fake-rd-pipe.holder";
  std::istringstream in(ReadText(f));
  long pid = 0;
  in >> pid;
  std::error_code ec;
  if (pid == OwnPid()) fs::remove(f, ec);
}
#endif

// --- roles ------------------------------------------------------------------

const char kDefaultStamp[] = "fake-1.4.9-build-1";

int Setup(Journal& jr, const json& c, const std::vector<std::string>& args) {
  const fs::path dir = ImageDir();
  const std::string stamp = CStr(c, "stamp").empty() ? kDefaultStamp : CStr(c, "stamp");
  std::error_code ec;
  const std::string meta = TomlValue(ReadText(dir / "meta.toml"), "", "stamp");
  if (meta != stamp && fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    jr.j["cleared"] = true;
  }
  fs::create_directories(dir / "data", ec);
  jr.j["wrote"] = S(dir);
  jr.Write();
  // Files in the packer's order: the library before the exe, data after it.
  // A file the running copy holds open is left as it is.
  {
    std::ofstream f(dir / "librustdesk.dll", std::ios::binary | std::ios::trunc);
    f << std::string(CStr(c, "dll") == "short" ? 1000 : 4096, 'D');
  }
  fs::copy_file(SelfPath(), dir / "rustdesk.exe", fs::copy_options::overwrite_existing, ec);
  {
    std::ofstream f(dir / "data" / "app.so", std::ios::binary | std::ios::trunc);
    const int parts = CStr(c, "data") == "slow" ? 30 : 1;
    for (int i = 0; i < parts; ++i) {
      f << std::string(1024, 'A');
      f.flush();
      if (parts > 1) Sleep(100);
    }
  }
  WriteText(dir / "meta.toml", "stamp = '" + stamp + "'\n");
  StartExe(dir / "rustdesk.exe", args, {{"RUSTDESK_APPNAME", S(SelfPath().filename())}}, true);
  return 0;
}

// What a running server publishes for --get-id of the same exe.
struct ServerNote {
  long pid = 0;
  std::string id, exe;
};

ServerNote ReadNote() {
  ServerNote n;
  std::istringstream in(ReadText(ConfigDir() / "fake_server.id"));
  std::string line;
  in >> n.pid >> n.id;
  std::getline(in, line);
  std::getline(in, line);
  n.exe = Trim(line);
  if (n.pid <= 0 || !PidAlive(n.pid)) return {};
  return n;
}

// The rendezvous server's answer to a registration of one.id. A UUID
// mismatch (the ID is held for another machine) makes the server take a
// random ID and save it; true then. uuid_mismatch true stands for the ID a
// server starts with, so only the first answer of a start meets it.
bool RendezvousAnswer(const json& c, bool first, Config1& one, const fs::path& t1) {
  const bool whole_start = c.contains("uuid_mismatch") && c["uuid_mismatch"].is_boolean();
  if ((whole_start && !first) || !TakenElsewhere(c, one.id)) {
    if (!RendezvousRefuses(c, one.id, one.key_pair)) return false;
  }
  one.id = GhostID();
  (void)RendezvousRefuses(c, one.id, one.key_pair);
  SaveConfig1(t1, one);
  return true;
}

// What --get-id of the same exe reads from a running server.
void WriteServerNote(const fs::path& cfg, const std::string& id) {
  WriteText(cfg / "fake_server.id", std::to_string(OwnPid()) + " " + id + "\n" + S(SelfPath()) + "\n");
}

// A rendezvous round trip: rendezvous_ms (200 by default); the registration
// is repeated at the same pace while the server runs.
int RendezvousMs(const json& c) {
  return c.contains("rendezvous_ms") && c["rendezvous_ms"].is_number() ? std::max(0, CInt(c, "rendezvous_ms")) : 200;
}

// What --server starts beside itself on Windows: a kill of the broker copy by
// image name (machine-wide), and a short-lived child of the same exe that
// probes the hardware codecs (its life: switch hwcodec_ms, 1500 by default;
// 0 or less: none).
void StartSideProcesses(const json& c) {
#ifdef _WIN32
  wchar_t sys_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys_dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) StartExe(fs::path(std::wstring(sys_dir, n)) / "taskkill.exe", {"/F", "/IM", "RuntimeBroker_rustdesk.exe"});
#endif
  if (!c.contains("hwcodec_ms") || CInt(c, "hwcodec_ms") > 0) StartExe(SelfPath(), {"--check-hwcodec-config"});
}

int Server(Journal& jr, const json& c) {
  PipeHold hold;
  if (!TakePipe(hold)) {
    // Another holder: a same-exe one is told to close; either way this one ends.
    jr.j["pipe"] = "busy";
    jr.Write();
    SendClose();
    Sleep(1000);
    return -1;
  }
  StartSideProcesses(c);
  const fs::path cfg = ConfigDir();
  const fs::path t1 = cfg / "RustDesk.toml", t2 = cfg / "RustDesk2.toml";
  Config1 one = LoadConfig1(t1);
  Config2 two = LoadConfig2(t2);
  const std::string custom = Option(two, "custom-rendezvous-server");
  jr.j["host"] = custom.empty() && two.top.count("rendezvous_server") ? Unquote(two.top["rendezvous_server"]) : custom;
  jr.j["relay"] = Option(two, "relay-server");
  jr.j["key"] = Option(two, "key");
  jr.j["approve_mode"] = Option(two, "approve-mode");
  jr.j["verification_method"] = Option(two, "verification-method");
  jr.j["password_set"] = !one.password.empty();
  if (one.reset) jr.j["reset"] = true;
  // The first registration after a start confirms the key; the NAT test
  // sets nat_type: both files are saved from memory at once.
  one.key_confirmed = "true";
  SaveConfig1(t1, one);
  two.top["nat_type"] = "1";
  SaveConfig2(t2, two);
  WriteServerNote(cfg, one.id);
  // The rendezvous server's answer comes a round trip later, not at the start.
  Sleep(RendezvousMs(Control()));
  if (const std::string was = one.id; RendezvousAnswer(Control(), true, one, t1)) {
    jr.j["uuid_mismatch"] = was;
    WriteServerNote(cfg, one.id);
  }
  jr.j["id"] = one.id;
  jr.Write();
  auto next_rendezvous = std::chrono::steady_clock::now() + std::chrono::milliseconds(RendezvousMs(Control()));
  const int serial_after = c.contains("serial_update_ms") && c["serial_update_ms"].is_number() ? CInt(c, "serial_update_ms") : 3000;
  const auto serial_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(serial_after);
  bool serial_done = false;

  bool killed = false;
  const fs::path salt_req = cfg / "fake_server.salt";
  Loop(CInt(c, "server_exit_after_ms"), [&] {
    if (hold.closed) {
      killed = true;
      return false;
    }
    std::error_code ec;
    if (fs::exists(salt_req, ec)) {
      // --get-id asks for the salt: made on first need and saved, with the
      // rest of the memory copy over whatever the file holds now.
      fs::remove(salt_req, ec);
      if (one.salt.empty()) {
        one.salt = InventSalt();
        SaveConfig1(t1, one);
      }
    }
    if (!serial_done && std::chrono::steady_clock::now() >= serial_at) {
      // A serial update from the rendezvous server: RustDesk2.toml is saved
      // from memory over whatever the file holds now.
      serial_done = true;
      two.top["serial"] = "1";
      SaveConfig2(t2, two);
      Journal ev;
      ev.j = {{"role", "event"}, {"event", "saved"}, {"file", "RustDesk2.toml"}, {"pid", OwnPid()}};
      ev.Write();
    }
    if (std::chrono::steady_clock::now() >= next_rendezvous) {
      // A later registration meets a mismatch too (the ID taken elsewhere meanwhile).
      const json rc = Control();
      next_rendezvous = std::chrono::steady_clock::now() + std::chrono::milliseconds(RendezvousMs(rc));
      if (const std::string was = one.id; RendezvousAnswer(rc, false, one, t1)) {
        WriteServerNote(cfg, one.id);
        Journal ev;
        ev.j = {{"role", "event"}, {"event", "uuid_mismatch"}, {"was", was}, {"id", one.id}, {"pid", OwnPid()}};
        ev.Write();
      }
    }
    fakewin::ServerTick(Control());
    return true;
  });
  std::error_code ec;
  fs::remove(cfg / "fake_server.id", ec);
  ReleasePipe(hold);
  return killed ? -1 : 0;
}

#ifdef _WIN32
// The parent's process ID and image name.
bool Parent(DWORD& ppid, std::string& image) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  ppid = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) ppid = e.th32ParentProcessID;
  }
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ppid && ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == ppid) {
      image = Lower(Narrow(e.szExeFile));
      found = true;
    }
  }
  CloseHandle(snap);
  return found;
}

// get_id_late: Windows' cmd does not wait for a GUI program, so the line of
// one started through cmd comes after cmd has returned. Wine's cmd does
// wait: the fake hands its line to a copy of itself, which writes it to the
// same output a second after cmd has gone. Started otherwise, it answers at once.
bool HandOverLate(Journal& jr, const std::string& id) {
  DWORD ppid = 0;
  std::string image;
  if (!Parent(ppid, image) || image != "cmd.exe") return false;
  std::wstring cl = L"\"" + SelfPath().wstring() + L"\" --get-id-late " + std::to_wstring(ppid) + L" " + Widen(id);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cl.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  jr.j["late"] = true;
  return true;
}

int LateLine(Journal& jr, const std::vector<std::string>& args) {
  const DWORD ppid = args.size() > 1 ? DWORD(std::stoul(args[1])) : 0;
  const std::string id = args.size() > 2 ? args[2] : std::string();
  if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, ppid)) {
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
  }
  Sleep(1000);
  jr.j["id"] = id;
  jr.Write();
  Output(id + "\n");
  return 0;
}
#else
bool HandOverLate(Journal&, const std::string&) { return false; }
#endif

int GetID(Journal& jr) {
  std::string id;
  const ServerNote note = ReadNote();
  if (note.pid > 0 && Lower(note.exe) == Lower(S(SelfPath()))) {
    id = note.id;
    // The server makes and saves the salt before it answers.
    const fs::path req = ConfigDir() / "fake_server.salt";
    WriteText(req, "1\n");
    std::error_code ec;
    for (int i = 0; i < 50 && fs::exists(req, ec); ++i) Sleep(20);
    jr.j["from"] = "server";
  } else {
    // No server of this exe answers: the file's ID, made and saved when the
    // file has none.
    const fs::path t1 = ConfigDir() / "RustDesk.toml";
    Config1 one = LoadConfig1(t1);
    if (one.dirty) SaveConfig1(t1, one);
    id = one.id;
    jr.j["from"] = "file";
  }
  jr.j["id"] = id;
  const json c = Control();
  if (CBool(c, "get_id_late") && HandOverLate(jr, id)) {
    jr.Write();
    return 0;
  }
  jr.Write();
  // get_id_silent: the line never reaches the caller (a capture that came back empty).
  if (!CBool(c, "get_id_silent")) Output(id + "\n");
  return 0;
}

// The server a main window hosts in-process when none answers on the pipe:
// it registers, saves both files from memory and answers --get-id as
// --server does. Its ticks run beside the window's loop until stop.
class InProcessServer {
 public:
  void Start(Journal& jr) {
    const fs::path cfg = ConfigDir();
    t1_ = cfg / "RustDesk.toml";
    t2_ = cfg / "RustDesk2.toml";
    one_ = LoadConfig1(t1_);
    two_ = LoadConfig2(t2_);
    const json c = Control();
    const std::string custom = Option(two_, "custom-rendezvous-server");
    jr.j["host"] = custom.empty() && two_.top.count("rendezvous_server") ? Unquote(two_.top["rendezvous_server"]) : custom;
    jr.j["key"] = Option(two_, "key");
    jr.j["approve_mode"] = Option(two_, "approve-mode");
    jr.j["password_set"] = !one_.password.empty();
    if (TakenElsewhere(c, one_.id) || RendezvousRefuses(c, one_.id, one_.key_pair)) {
      jr.j["uuid_mismatch"] = one_.id;
      one_.id = GhostID();
      (void)RendezvousRefuses(c, one_.id, one_.key_pair);
    }
    one_.key_confirmed = "true";
    SaveConfig1(t1_, one_);
    two_.top["nat_type"] = "1";
    SaveConfig2(t2_, two_);
    jr.j["id"] = one_.id;
    WriteText(cfg / "fake_server.id", std::to_string(OwnPid()) + " " + one_.id + "\n" + S(SelfPath()) + "\n");
    thread_ = std::thread([this] {
      const fs::path salt_req = ConfigDir() / "fake_server.salt";
      while (!stop_) {
        std::error_code ec;
        if (fs::exists(salt_req, ec)) {
          fs::remove(salt_req, ec);
          if (one_.salt.empty()) {
            one_.salt = InventSalt();
            SaveConfig1(t1_, one_);
          }
        }
        Sleep(100);
      }
    });
  }
  ~InProcessServer() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    std::error_code ec;
    fs::remove(ConfigDir() / "fake_server.id", ec);
  }

 private:
  fs::path t1_, t2_;
  Config1 one_;
  Config2 two_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#ifndef _WIN32
// A main window of this exe already open (natively: its note): the second
// plain start restores it and ends with 1.
bool MainOpenElsewhere(Journal& jr) {
  std::istringstream in(ReadText(ConfigDir() / "fake_main.pid"));
  long pid = 0;
  in >> pid;
  if (pid <= 0 || pid == OwnPid() || !PidAlive(pid)) return false;
  jr.j["restored"] = pid;
  jr.Write();
  return true;
}
#endif

int Main(Journal& jr, const std::vector<std::string>& args) {
#ifndef _WIN32
  if (MainOpenElsewhere(jr)) return 1;
#endif
  if (Elevated() && !Installed()) {
    // The portable service: a hidden helper that runs on as SYSTEM.
    StartExe(SelfPath(), {"--portable-service", "--portable-service-shmem-name=fake"});
    jr.j["portable_service"] = true;
  }
  // With no server of this exe on the pipe the window hosts one itself.
  PipeHold hold;
  const bool serving = TakePipe(hold);
  jr.j["in_process_server"] = serving;
  InProcessServer server;
  if (serving) server.Start(jr);
  // Where there are windows, the main window is the real program's; a Close
  // on the pipe ends it with -1.
  if (int rc = 0; fakewin::Run(args, jr.j, true, &rc, &hold.closed)) {
    ReleasePipe(hold);
    return rc;
  }
  jr.Write();
  WriteText(ConfigDir() / "fake_main.pid", std::to_string(OwnPid()) + "\n");
  HWND w = MakeWindow("RustDesk", true);
  bool killed = false;
  Loop(120000, [&] {
    if (hold.closed) {
      killed = true;
      return false;
    }
    return !CBool(Control(), "close");
  });
  DestroyIf(w);
  std::error_code ec;
  fs::remove(ConfigDir() / "fake_main.pid", ec);
  ReleasePipe(hold);
  return killed ? -1 : 0;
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
  // The packer is one file; the unpacked image has its library beside it.
  {
    std::error_code e2;
    if (!fs::exists(SelfPath().parent_path() / "librustdesk.dll", e2)) {
      jr.j["role"] = "setup";
      return Setup(jr, c, args);
    }
  }
  if (args.empty()) {
    jr.j["role"] = "main";
    return Main(jr, args);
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
    return GetID(jr);
  }
#ifdef _WIN32
  if (first == "--get-id-late") {
    jr.j["role"] = "get-id-late";
    return LateLine(jr, args);
  }
#endif
  if (first == "--version") {
    jr.j["role"] = "version";
    jr.Write();
    Output("1.4.9\n");
    return 0;
  }
  if (first == "--check-hwcodec-config") {
    jr.j["role"] = "check-hwcodec";
    jr.Write();
    const int ms = c.contains("hwcodec_ms") ? CInt(c, "hwcodec_ms") : 1500;
    Sleep(ms > 0 ? ms : 0);
    return 0;
  }
  if (first == "--portable-service") {
    jr.j["role"] = "portable-service";
    jr.j["elevated"] = Elevated();
    jr.Write();
    Loop(120000, [] { return !CBool(Control(), "close"); });
    return 0;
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
// Natively the fake is also the block whose pages the payload test counts in
// whole 2 MiB page tables: past 4 MiB the block holds one wherever it loads,
// whatever the size of the code.
extern "C" {
#ifdef _WIN32
__attribute__((used)) const volatile unsigned char fake_rustdesk_padding[1100000] = {1};
#else
__attribute__((used)) const volatile unsigned char fake_rustdesk_padding[4400000] = {1};
#endif
}
