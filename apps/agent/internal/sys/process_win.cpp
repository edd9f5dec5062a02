/*
 * Starts, watches, lists and ends Windows processes, and captures a child's output. Start and
 * RunCapture both create the child through Spawn while holding g_spawn_mu. Start hands the process
 * handle to a Process for the caller to wait on, kill or release; RunCapture keeps the child to
 * itself, alternating between its pipe, its exit and the deadline until it can return text and
 * exit code. When time runs out it ends the job and then calls KillTree, which finds descendants
 * in the list from ListProcesses. ExitNow is separate: it ends this process without the usual
 * shutdown work.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "internal/base/cmdline.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/process.h"

namespace orvid::sys {

using detail::Handle;

namespace {

// 32 MiB of output are kept. Bytes beyond that are still read and dropped, so a talkative child
// does not block on a full pipe.
constexpr size_t kMaxCapture = 32u << 20;
// A grandchild can hold the pipe open after the child has ended, so reading goes on for at most
// this long instead of waiting for end of file.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);

// Inheritable handles exist only while this is held, so a concurrent start
// cannot pass another capture's pipe to its child.
std::mutex g_spawn_mu;
// Keeps the pipe names of two captures apart even when they start within the same clock tick.
std::atomic<unsigned> g_pipe_seq{0};

// The colon counts because a drive-relative path such as "C:tool.exe" has no slash yet is not a
// bare name.
bool HasSeparator(const std::string& s) { return s.find_first_of("\\/:") != std::string::npos; }

// The executable CreateProcessW is given by name, so that it never searches:
// a bare name would be looked up in this executable's folder and the working
// folder before the system folder.
base::Result<std::wstring> ResolveProgram(const std::string& program) {
  if (HasSeparator(program)) return base::Widen(program);
  auto tool = WindowsToolPath(program);
  if (!tool) return base::Fail(tool.error());
  return tool->wstring();
}

// Builds the wide block CreateProcessW reads: A=1 and B=2 become "A=1\0B=2\0\0".
base::Result<std::wstring> EnvBlock(const EnvList& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [k, v] : env) {
    // An '=' in a name would move the split between name and value, and a NUL would end the entry
    // early. The whole start is refused rather than dropping one entry.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      return base::Fail("start: invalid environment entry");
    entries.emplace_back(base::Widen(k), base::Widen(v));
  }
  // Windows expects the block sorted by name, ignoring case.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Names that differ only in case compare equal, so the stable sort leaves them in the order
    // env gave; neither is removed.
    return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [k, v] : entries) {
    block += k;
    block += L'=';
    block += v;
    block.push_back(L'\0');
  }
  // An empty environment still needs two NULs: this one, and the terminator below.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Owns both handles CreateProcessW returns. Closing the thread handle does not stop the thread; it
// is needed only to resume a suspended start.
struct Spawned {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// std_handles: {stdin, stdout, stderr} to pass (inheritable), or empty.
base::Result<Spawned> Spawn(const Command& cmd, const std::vector<HANDLE>& std_handles, bool suspended) {
  if (cmd.program.empty()) return base::Fail("start: no program");
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  // CreateProcessW reads the command line up to the first NUL, so later text would be lost
  // silently.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return base::Fail("start: argument holds a NUL character");
  }
  // A raw command line replaces the whole line, the leading program name included, while the
  // executable still comes from cmd.program. The string must be writable, since CreateProcessW may
  // change it in place.
  std::wstring line = base::Widen(cmd.raw_command_line ? *cmd.raw_command_line : base::BuildWindowsCommandLine(argv));
  auto app = ResolveProgram(cmd.program);
  if (!app) return base::FailWrap("start " + cmd.program, app.error());
  // Lives until CreateProcessW has read it. Without cmd.env a null pointer is passed instead, and
  // the child gets this process's environment.
  std::wstring env;
  if (cmd.env) {
    auto b = EnvBlock(*cmd.env);
    if (!b) return base::Fail(b.error());
    env = std::move(*b);
  }
  std::wstring dir = cmd.workdir.empty() ? std::wstring() : cmd.workdir.wstring();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (cmd.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // EnvBlock produces wide characters; without this flag Windows would read the block as ANSI
  // text.
  DWORD flags = cmd.creation_flags | CREATE_UNICODE_ENVIRONMENT;
  if (suspended) flags |= CREATE_SUSPENDED;
  BOOL inherit = FALSE;
  std::vector<char> attr_buf;
  // The attribute list stores a pointer to these elements, not a copy, so the vector must stay
  // alive and unchanged until the list is deleted.
  std::vector<HANDLE> inherit_list;
  if (!std_handles.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    inherit = TRUE;
    inherit_list = std_handles;
    // A handle listed twice makes CreateProcessW fail. RunCapture passes {nul, pipe, pipe}, which
    // becomes two entries here.
    std::sort(inherit_list.begin(), inherit_list.end());
    inherit_list.erase(std::unique(inherit_list.begin(), inherit_list.end()), inherit_list.end());
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    // The list narrows inheritance to the handles named in it. If it cannot be set up,
    // lpAttributeList stays null, the extended flag stays off and the start goes on with plain
    // inheritance.
    if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit_list.data(),
                                    inherit_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
        si.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, inherit, flags,
                           cmd.env ? env.data() : nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Read before the attribute list is deleted, because that call may overwrite the last error.
  DWORD err = ok ? 0 : GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return base::Fail(detail::WinError("start " + cmd.program, err));
  Spawned s;
  s.process.reset(pi.hProcess);
  s.thread.reset(pi.hThread);
  s.pid = pi.dwProcessId;
  return s;
}

// Joins the two halves of the creation time so that ages compare as one number. 0 means unknown,
// and KillTree then skips its age check.
ULONGLONG CreationTime(HANDLE h) {
  FILETIME c, e, k, u;
  if (!GetProcessTimes(h, &c, &e, &k, &u)) return 0;
  return (static_cast<ULONGLONG>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
}

}  // namespace

// Owns the process handle until Release gives it up; from then on valid() is false and Wait and
// Kill refuse to run.
struct Process::Impl {
  Handle process;
  DWORD pid = 0;
  bool released = false;
  // Filled only by a Wait that saw the end. Later calls to Wait and Kill answer from it without
  // asking Windows again.
  std::optional<int> exit_code;
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// Still gives the id after Release; 0 means an empty or moved-from object.
int Process::pid() const noexcept { return impl_ ? static_cast<int>(impl_->pid) : 0; }
bool Process::valid() const noexcept { return impl_ && !impl_->released; }
// Does not ask the system: it stays empty for an ended process until Wait has returned true.
std::optional<int> Process::ExitCode() const noexcept { return impl_ ? impl_->exit_code : std::nullopt; }

// True means the process has ended and its code is stored; false means the time ran out, which is
// not an error.
base::Result<bool> Process::Wait(std::chrono::milliseconds timeout) {
  if (!valid()) return base::Fail("wait: no process");
  if (impl_->exit_code) return true;
  // A negative timeout becomes a plain poll, and a huge one stops just below INFINITE, which would
  // mean waiting without limit.
  auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  DWORD r = WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(ms));
  if (r == WAIT_TIMEOUT) return false;
  if (r != WAIT_OBJECT_0) return base::Fail(detail::LastError("wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return base::Fail(detail::LastError("exit code"));
  // Codes above 0x7FFFFFFF turn negative: 0xC0000005 is stored as -1073741819.
  impl_->exit_code = static_cast<int>(code);
  return true;
}

// Ends this process alone, not its children, and returns without waiting. ExitCode stays empty
// until a later Wait.
base::Status Process::Kill() {
  if (!valid()) return base::Fail("kill: no process");
  if (impl_->exit_code) return base::Ok();
  if (!TerminateProcess(impl_->process.get(), 1)) {
    DWORD err = GetLastError();
    // Already ending: TerminateProcess reports access denied.
    if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return base::Ok();
    return base::Fail(detail::WinError("kill", err));
  }
  return base::Ok();
}

// Gives up the handle and lets the process run on. The object counts as released even when closing
// the handle fails.
base::Status Process::Release() {
  if (!valid()) return base::Fail("release: no process");
  HANDLE h = impl_->process.release();
  impl_->released = true;
  if (h != nullptr && !CloseHandle(h)) return base::Fail(detail::LastError("release"));
  return base::Ok();
}

base::Result<Process> Start(const Command& cmd) {
  // Declared before nul, so it is destroyed after it: the inheritable NUL handle is closed while
  // the lock is still held.
  std::lock_guard lock(g_spawn_mu);
  Handle nul;
  std::vector<HANDLE> std_handles;
  if (cmd.null_stdio) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                          0, nullptr));
    if (!nul) return base::Fail(detail::LastError("open NUL"));
    std_handles = {nul.get(), nul.get(), nul.get()};
  }
  // With no handles in the list, Spawn turns inheritance off altogether.
  auto s = Spawn(cmd, std_handles, false);
  if (!s) return base::Fail(s.error());
  auto impl = std::make_unique<Process::Impl>();
  impl->process = std::move(s->process);
  impl->pid = s->pid;
  return Process(std::move(impl));
}

// Returns stdout and stderr as one stream. A nonzero exit code or a timeout is a result, the
// latter with timed_out set and code -1; cancellation is an error and drops the output.
base::Result<CaptureResult> RunCapture(const Command& cmd, std::chrono::milliseconds timeout,
                                       const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  Handle read_end, job;
  Spawned child;
  {
    std::lock_guard lock(g_spawn_mu);
    // A named pipe is used because the ends of an anonymous pipe cannot do overlapped reads, which
    // the loop below needs to watch the pipe and the process together.
    std::wstring name = L"\\\\.\\pipe\\orvid-capture-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(g_pipe_seq.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    // The first-instance flag makes creation fail if a pipe of this name already exists, instead
    // of joining it.
    read_end.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                    65536, 0, nullptr));
    if (!read_end) return base::Fail(detail::LastError("capture pipe"));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The child's end is opened without the overlapped flag, so ordinary blocking writes work.
    // This copy must close at the end of the block: while it is open, the pipe never reports that
    // its writers are gone.
    Handle write_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
    if (!write_end) return base::Fail(detail::LastError("capture pipe"));
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!nul) return base::Fail(detail::LastError("open NUL"));
    // Started suspended so that the child can be put in the job before it has a chance to start
    // processes of its own.
    auto s = Spawn(cmd, {nul.get(), write_end.get(), write_end.get()}, true);
    if (!s) return base::Fail(s.error());
    child = std::move(*s);
  }
  // A job lets the deadline end everything the child started.
  job.reset(CreateJobObjectW(nullptr, nullptr));
  // Without a job the capture still runs, and kill_all then relies on KillTree.
  if (job && !AssignProcessToJobObject(job.get(), child.process.get())) job.reset();
  // Must follow the assignment: processes started by a job member join the job, but those started
  // earlier would stay outside.
  ResumeThread(child.thread.get());
  child.thread.reset();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The nearer limit wins: a 60 s timeout with 10 s left in the context ends after 10 s.
  if (auto rem = ctx.Remaining()) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(*rem));
  }
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    TerminateProcess(child.process.get(), 1);
    return base::Fail(detail::LastError("capture event"));
  }
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  std::vector<char> buf(65536);
  CaptureResult res;
  // While pending is set, the system may write to buf and ov, so no second read may start and
  // neither may go out of scope.
  bool pending = false, eof = false, exited = false, cancelled = false;
  std::chrono::steady_clock::time_point drain_until{};

  // With 10 bytes of room left and 65536 read, 10 are kept, so the output never grows past
  // kMaxCapture.
  auto take = [&](DWORD n) {
    size_t room = kMaxCapture - std::min(kMaxCapture, res.output.size());
    res.output.append(buf.data(), std::min<size_t>(n, room));
  };
  // The job also reaches descendants whose parent has already ended, which a walk by parent id can
  // miss. KillTree's failure is ignored because the child may be gone by then, and the last wait
  // is bounded so that a stuck process cannot hold up the caller for good.
  auto kill_all = [&] {
    if (job) TerminateJobObject(job.get(), 1);
    (void)KillTree(static_cast<int>(child.pid));
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), 5000);
  };

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!exited) {
      // Checked before the deadline, so a child that ended just in time counts as finished, not as
      // timed out.
      if (WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) {
        exited = true;
        DWORD code = 0;
        GetExitCodeProcess(child.process.get(), &code);
        res.exit_code = static_cast<int>(code);
        drain_until = now + kDrainGrace;
      } else if (now >= deadline || ctx.Done()) {
        // A context that ended for a reason other than cancellation, such as its own deadline, is
        // reported as a timeout.
        cancelled = ctx.Done() && ctx.Err().Is(base::kCancelled);
        res.timed_out = !cancelled;
        kill_all();
        exited = true;
        res.exit_code = -1;
        // Takes the clock again, since kill_all may have waited for seconds and a time based on
        // now could already be past.
        drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      }
    }
    // After the exit, reading goes on until end of file or the end of the grace period, whichever
    // comes first, so the last output is not lost.
    if (exited && (eof || now >= drain_until)) break;
    if (!eof && !pending) {
      ResetEvent(event.get());
      DWORD n = 0;
      BOOL ok = ::ReadFile(read_end.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else if (ok || GetOverlappedResult(read_end.get(), &ov, &n, FALSE)) {
        take(n);
        continue;
      } else {
        eof = true;  // broken pipe: every writer is gone
        continue;
      }
    }
    // The wait is cut to 50 ms because cancelling the context signals neither handle. A limit 7 ms
    // away waits 7 ms; one already past waits 1 ms, so the loop does not spin.
    auto limit = exited ? drain_until : std::min(deadline, now + std::chrono::milliseconds(50));
    auto wait_ms = std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count(), 1, 50);
    HANDLE waits[2];
    DWORD count = 0;
    // The read event goes first because the lowest signalled index is reported. With no read
    // pending, index 0 is the process, hence the test of pending below.
    if (pending) waits[count++] = event.get();
    if (!exited) waits[count++] = child.process.get();
    if (count == 0) {
      Sleep(static_cast<DWORD>(wait_ms));
      continue;
    }
    DWORD w = WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(wait_ms));
    if (pending && w == WAIT_OBJECT_0) {
      DWORD n = 0;
      pending = false;
      if (GetOverlappedResult(read_end.get(), &ov, &n, FALSE)) {
        take(n);
      } else {
        // A failed read, as when the last writer closes the pipe, ends the reading but not the
        // loop, which still waits for the exit.
        eof = true;
      }
    }
  }
  // Cancelling only asks. The blocking call waits until the system has let go of buf and ov, and
  // keeps any data that arrived just before.
  if (pending) {
    CancelIoEx(read_end.get(), &ov);
    DWORD n = 0;
    if (GetOverlappedResult(read_end.get(), &ov, &n, TRUE)) take(n);
  }
  if (cancelled) return base::Fail(ctx.Err());
  return res;
}

// Turns "ipconfig" into ipconfig.exe in the system folder. Apart from the PowerShell case the file
// is not checked, so a missing tool shows up only when it is started.
base::Result<std::filesystem::path> WindowsToolPath(const std::string& name) {
  if (name.empty() || HasSeparator(name)) return base::Fail("windows tool: not a bare name: " + base::Quote(name));
  std::wstring file = base::Widen(name);
  // Any dot counts as an extension, so a name that has one is left as it is.
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  // explorer.exe is the one tool that lives in the Windows folder itself.
  const bool in_windows = CompareStringOrdinal(file.c_str(), -1, L"explorer.exe", -1, TRUE) == CSTR_EQUAL;
  wchar_t dir[MAX_PATH];
  UINT n = in_windows ? GetWindowsDirectoryW(dir, MAX_PATH) : GetSystemDirectoryW(dir, MAX_PATH);
  // On success n is the length without the NUL; a value of MAX_PATH or more is the size needed,
  // and dir then holds no usable path.
  if (n == 0 || n >= MAX_PATH) return base::Fail(detail::LastError("windows tool: system folder"));
  const std::filesystem::path system(std::wstring(dir, n));
  // Windows PowerShell has a folder of its own under the system folder.
  if (CompareStringOrdinal(file.c_str(), -1, L"powershell.exe", -1, TRUE) == CSTR_EQUAL) {
    std::filesystem::path ps = system / L"WindowsPowerShell" / L"v1.0" / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(ps, ec)) return ps;
  }
  return system / file;
}

int CurrentPid() noexcept { return static_cast<int>(GetCurrentProcessId()); }

#if defined(__x86_64__)
namespace {

// Wine on a Linux host ends a process that ends itself with the host's exit(),
// which runs the host libraries' teardown under threads that may still be
// unwinding. exit_group ends every thread at once and runs nothing, as
// TerminateProcess does on Windows.
bool OnWineLinuxHost(HMODULE ntdll) {
  using HostVersionFn = void(CDECL*)(const char**, const char**);
  // Only Wine's ntdll exports this function, so a failed lookup means real Windows.
  auto host = reinterpret_cast<HostVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version")));
  if (!host) return false;
  const char* sysname = nullptr;
  const char* release = nullptr;
  host(&sysname, &release);
  return sysname && std::string_view(sysname) == "Linux";
}

// Makes the Linux system call directly, so it may run only after OnWineLinuxHost has returned
// true. The host keeps just the low byte: 259 becomes 3, while 256 becomes 1.
[[noreturn]] void HostExitGroup(int code) noexcept {
  // A status whose low byte is 0 would read as success to the host.
  long status = (code & 0xff) == 0 && code != 0 ? 1 : code & 0xff;
  long nr = 231;  // exit_group
  // The kernel overwrites rcx and r11 during a system call, so the compiler must not keep values
  // in them.
  asm volatile("syscall" : "+a"(nr) : "D"(status) : "rcx", "r11", "memory");
  __builtin_unreachable();
}

}  // namespace
#endif

// Ends the process without running atexit handlers or static destructors, so anything that must be
// saved has to be saved before the call.
void ExitNow(int code) noexcept {
  // Buffered output would be lost otherwise. It is written while the other threads still run,
  // because one ended while holding a stream's lock would block the flush.
  std::fflush(nullptr);
  // Everything is looked up first: a lock that a thread ended below held is
  // never released, and a lookup made after the end was seen to wait for good.
  using NtTerminateProcessFn = LONG(WINAPI*)(HANDLE, LONG);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto nt_terminate =
      reinterpret_cast<NtTerminateProcessFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtTerminateProcess")));
#if defined(__x86_64__)
  const bool wine_linux = OnWineLinuxHost(ntdll);
  // Wine ends the other threads with a signal that can land while one is in
  // the host's allocator or its own thread teardown; a process whose threads
  // were ending at that moment was seen to die of a segmentation fault in the
  // host C library's thread teardown. exit_group alone runs no code in any
  // thread. Wine then reports 0 to a Windows parent, so it serves exit code 0
  // only; another code still needs Wine's own end of the threads.
  if (wine_linux && code == 0) HostExitGroup(0);
#endif
  // The other threads end first, as in ExitProcess (a null process handle
  // means all threads but this one); the process's exit code is set with it.
  if (nt_terminate) nt_terminate(nullptr, static_cast<LONG>(code));
#if defined(__x86_64__)
  // Only nonzero codes get here under Wine on Linux, since 0 has already left above.
  if (wine_linux) HostExitGroup(code);
#endif
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

std::optional<std::uint32_t> CurrentSessionID() noexcept {
  DWORD sid = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &sid)) return std::nullopt;
  return static_cast<std::uint32_t>(sid);
}

base::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // complete. The buffer doubles from 260 up to 33280 characters before giving up.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(detail::LastError("executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() > 32768) return base::Fail("executable path: too long");
    buf.resize(buf.size() * 2);
  }
}

namespace {

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up once and kept, null included; CommandLineOf checks for null.
NtQueryInformationProcessFn NtQuery() {
  static auto fn = reinterpret_cast<NtQueryInformationProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return fn;
}

// Tries one query first, then reads the other process's memory. The second way needs
// PROCESS_VM_READ on the handle, and nullopt means neither way worked.
std::optional<std::string> CommandLineOf(HANDLE h) {
  auto query = NtQuery();
  if (query == nullptr) return std::nullopt;
  // ProcessCommandLineInformation (60) on Windows 8.1 and later.
  std::vector<std::uint64_t> buf(4096);
  ULONG len = 0;
  // The 4096 eight-byte elements give 32768 bytes aligned for the structure. A command line that
  // does not fit fails the query and goes on to the second way.
  if (query(h, 60, buf.data(), static_cast<ULONG>(buf.size() * 8), &len) >= 0) {
    auto* us = reinterpret_cast<UNICODE_STRING*>(buf.data());
    // Length counts bytes and the text need not end in a NUL. Buffer points into buf, so the text
    // is converted before buf goes away.
    if (us->Buffer != nullptr) return base::Narrow(std::wstring_view(us->Buffer, us->Length / sizeof(wchar_t)));
  }
  // Otherwise through the process's parameters block (x64 layout).
  PROCESS_BASIC_INFORMATION pbi{};
  if (query(h, 0, &pbi, sizeof pbi, &len) < 0 || pbi.PebBaseAddress == nullptr) return std::nullopt;
  std::uintptr_t params = 0;
  SIZE_T got = 0;
  // PebBaseAddress, params and cl.buffer are addresses in the other process: they may be read
  // through ReadProcessMemory but never dereferenced here.
  if (!ReadProcessMemory(h, reinterpret_cast<const char*>(pbi.PebBaseAddress) + 0x20, &params, sizeof params, &got) ||
      params == 0)
    return std::nullopt;
  // Mirrors a 64-bit UNICODE_STRING: 2 + 2 + 4 bytes of padding put the pointer at offset 8.
  struct {
    USHORT length;
    USHORT max;
    ULONG pad;
    std::uintptr_t buffer;
  } cl{};
  if (!ReadProcessMemory(h, reinterpret_cast<const void*>(params + 0x70), &cl, sizeof cl, &got) || cl.buffer == 0)
    return std::nullopt;
  std::wstring text(cl.length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !ReadProcessMemory(h, reinterpret_cast<const void*>(cl.buffer), text.data(), cl.length, &got))
    return std::nullopt;
  return base::Narrow(text);
}

}  // namespace

// A process that cannot be opened is still listed, with its ids and name but without image path
// and command line.
base::Result<std::vector<ProcessInfo>> ListProcesses() {
#ifdef ORVID_TEST_BUILD
  detail::NoteProcessListing();
#endif
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::Fail(detail::LastError("list processes"));
  std::vector<ProcessInfo> out;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    ProcessInfo info;
    info.pid = static_cast<int>(pe.th32ProcessID);
    info.parent_pid = static_cast<int>(pe.th32ParentProcessID);
    if (DWORD sid = 0; ProcessIdToSessionId(pe.th32ProcessID, &sid)) info.session_id = sid;
    info.name = base::Narrow(pe.szExeFile);
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pe.th32ProcessID));
    // Some processes refuse memory access but allow the limited query, which is enough for the
    // image path.
    if (!h) h.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
    if (h) {
      wchar_t path[32768];
      // In: the room in path; out: the length without the NUL.
      DWORD n = 32768;
      if (QueryFullProcessImageNameW(h.get(), 0, path, &n)) info.image_path = base::Narrow(std::wstring_view(path, n));
      info.command_line = CommandLineOf(h.get());
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Only failure to open or end the root is reported; descendants are ended as far as possible. If
// the listing fails, the root alone is ended.
base::Status KillTree(int pid) {
  if (pid <= 0) return base::Fail("kill tree: invalid pid");
  Handle root(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                          static_cast<DWORD>(pid)));
  if (!root) return base::Fail(detail::LastError("kill tree: open " + std::to_string(pid)));
  ULONGLONG root_created = CreationTime(root.get());
  std::multimap<int, int> children;
  if (auto list = ListProcesses()) {
    for (const auto& p : *list) {
      // An entry that names itself as its parent is no child of anything.
      if (p.pid != p.parent_pid) children.emplace(p.parent_pid, p.pid);
    }
  }
  // Descendants by parent id; a process created before its supposed parent is
  // a reused id, not a child.
  std::vector<Handle> victims;
  // Reused ids can make the parent links form a loop; each id is visited once, so the walk ends.
  std::set<int> seen{pid};
  std::vector<std::pair<int, ULONGLONG>> queue{{pid, root_created}};
  while (!queue.empty()) {
    auto [cur, cur_created] = queue.back();
    queue.pop_back();
    auto [b, e] = children.equal_range(cur);
    for (auto it = b; it != e; ++it) {
      if (!seen.insert(it->second).second) continue;
      Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(it->second)));
      if (!h) continue;
      ULONGLONG created = CreationTime(h.get());
      // A parent created at 1000 cannot have a child created at 900. If either time is unknown,
      // the link is believed.
      if (cur_created != 0 && created != 0 && created < cur_created) continue;
      queue.emplace_back(it->second, created);
      // Nothing is ended until the walk is over. The open handle keeps the id from passing to
      // another process in the meantime.
      victims.push_back(std::move(h));
    }
  }
  // The root goes first, so it cannot answer the loss of a child by starting another.
  BOOL ok = TerminateProcess(root.get(), 1);
  DWORD err = ok ? 0 : GetLastError();
  for (auto& h : victims) TerminateProcess(h.get(), 1);
  if (!ok && WaitForSingleObject(root.get(), 0) != WAIT_OBJECT_0) return base::Fail(detail::WinError("kill tree", err));
  return base::Ok();
}

// Ends one process without its children. Unlike in KillTree, an id that no longer exists counts as
// success.
base::Status KillProcess(int pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return base::Fail("kill: invalid pid");
  Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return base::Ok();  // no such process (any more)
    return base::Fail(detail::WinError("kill " + std::to_string(pid), err));
  }
  if (!TerminateProcess(h.get(), 1)) {
    DWORD err = GetLastError();
    // Already ending: TerminateProcess reports access denied.
    if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return base::Ok();
    return base::Fail(detail::WinError("kill " + std::to_string(pid), err));
  }
  // The result of the wait is not checked: Ok means the end was requested, and the process may
  // still be there when the time runs out.
  if (wait.count() > 0) WaitForSingleObject(h.get(), static_cast<DWORD>(std::min<long long>(wait.count(), INFINITE - 1)));
  return base::Ok();
}

std::string ConsoleOutputToUtf8(std::string_view bytes) {
  // Tools that already write UTF-8 pass unchanged; OEM text is almost never
  // valid UTF-8 once it has any byte above 0x7F.
  if (base::ValidUtf8(bytes)) return std::string(bytes);
  // The call gives 0 when there is no console. UTF-8 is ruled out too, as the bytes have just
  // failed that test, so the OEM code page is used in both cases.
  UINT cp = GetConsoleOutputCP();
  if (cp == 0 || cp == CP_UTF8) cp = GetOEMCP();
  // The first call only measures; the second fills a string of exactly that length.
  int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return base::SanitizeUtf8(bytes);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return base::Narrow(w);
}

}  // namespace orvid::sys
