/*
 * Starts child programs, waits for them or captures their output, and lists and kills processes
 * through /proc. Both Start and RunCapture go through Prepare and Spawn, which make the child
 * leader of a new process group. After that one party must reap the pid: Process::Wait, the
 * capture loop, or a detached ReapLater thread when a Process is dropped or released. A pid is a
 * valid target only until it is reaped, because the kernel may then reuse it; the reaped and
 * released flags keep track of that. KillTree works from a ListProcesses listing and is also how
 * RunCapture ends a child at its deadline.
 */
#include "internal/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "internal/base/cmdline.h"
#include "internal/base/utf.h"
#include "internal/sys/posix_error.h"

extern char** environ;

namespace orvid::sys {

namespace {

// 32 MiB. Output past this is still read but dropped, so a talkative child does not block on a
// full pipe.
constexpr size_t kMaxCapture = 32u << 20;
// How long output is still read after the child ended (a grandchild may keep
// the pipe open indefinitely).
constexpr auto kDrainGrace = std::chrono::milliseconds(250);

// Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps a child nobody waits for, so it does not stay a zombie.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// argv and envp point into the strings of argv_s and env_s. Moving the struct keeps those pointers
// good, since a moved vector hands over its buffer; a copy would still point into the original.
struct SpawnParts {
  std::vector<std::string> argv_s;
  std::vector<std::string> env_s;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

base::Result<SpawnParts> Prepare(const Command& cmd) {
  if (cmd.program.empty()) return base::Fail("start: no program");
  SpawnParts p;
  p.argv_s.push_back(cmd.program);
  if (cmd.raw_command_line) {
    auto split = base::SplitWindowsCommandLine(*cmd.raw_command_line);
    // Element 0 of the split line is skipped because cmd.program already stands as argv[0].
    for (size_t i = 1; i < split.size(); ++i) p.argv_s.push_back(split[i]);
  } else {
    p.argv_s.insert(p.argv_s.end(), cmd.args.begin(), cmd.args.end());
  }
  for (const auto& a : p.argv_s) {
    // exec takes C strings, so an argument would be cut short at the NUL without notice.
    if (a.find('\0') != std::string::npos) return base::Fail("start: argument holds a NUL character");
  }
  // Pointers are taken only once argv_s is complete; a later push_back could reallocate and leave
  // them dangling.
  for (auto& a : p.argv_s) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  // Without cmd.env, envp stays empty and Spawn passes on environ. An empty map differs: it gives
  // a lone nullptr, so the child starts with no variables.
  if (cmd.env) {
    for (const auto& [k, v] : *cmd.env) {
      // A '=' in the name would shift the split: name "A=B" with value "C" becomes "A=B=C", which
      // reads back as A holding "B=C".
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos)
        return base::Fail("start: invalid environment entry");
      p.env_s.push_back(k + "=" + v);
    }
    for (auto& e : p.env_s) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  return p;
}

// out_fd >= 0: stdout and stderr go there and stdin is /dev/null.
base::Result<pid_t> Spawn(const Command& cmd, int out_fd) {
  auto parts = Prepare(cmd);
  if (!parts) return base::Fail(parts.error());
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Own process group, so a deadline can end the child and what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // Ignored and blocked signals survive exec. SIGPIPE is put back to its default and the mask
  // emptied, so the child does not inherit this process's settings.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (out_fd >= 0) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so 1 and 2 stay open in the child while the
    // original pipe descriptors close at exec.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else if (cmd.null_stdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Runs in the child before exec, so a relative program path with a slash is resolved from
  // workdir.
  if (!cmd.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.workdir.c_str());
  pid_t pid = -1;
  char** envp = cmd.env ? parts->envp.data() : environ;
  // A bare name is searched along this process's PATH, not one given in cmd.env.
  bool has_slash = cmd.program.find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, parts->argv.data(), envp)
                     : posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, parts->argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the place to look.
  if (rc != 0) return base::Fail(detail::ErrnoError("start " + cmd.program, rc));
  return pid;
}

}  // namespace

// reaped means the exit status was collected and pid may belong to someone else by now; released
// means the handle gave up the child. Either one stops the destructor from starting another
// reaper.
struct Process::Impl {
  pid_t pid = -1;
  bool reaped = false;
  bool released = false;
  std::optional<int> exit_code;
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The old child is not killed, only handed to a reaper before its pid is lost.
    if (impl_ && !impl_->reaped && !impl_->released) ReapLater(impl_->pid);
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Process::~Process() {
  if (impl_ && !impl_->reaped && !impl_->released) ReapLater(impl_->pid);
}

int Process::pid() const noexcept { return impl_ ? impl_->pid : 0; }
bool Process::valid() const noexcept { return impl_ && !impl_->released; }
std::optional<int> Process::ExitCode() const noexcept { return impl_ ? impl_->exit_code : std::nullopt; }

// Polls, because waitpid has no timeout. Sleeps grow 1, 2, 4, 8, 16, then stay at 20 ms, and are
// cut to the time left. A zero timeout still checks once. False means the child is still running,
// and Wait may be called again.
base::Result<bool> Process::Wait(std::chrono::milliseconds timeout) {
  if (!valid()) return base::Fail("wait: no process");
  if (impl_->reaped) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->reaped = true;
      impl_->exit_code = DecodeStatus(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return base::Fail(detail::ErrnoError("wait", errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

base::Status Process::Kill() {
  if (!valid()) return base::Fail("kill: no process");
  // After reaping, the pid could name an unrelated process, so no signal is sent. A successful
  // Kill does not reap; the exit code appears only after a later Wait.
  if (impl_->reaped) return base::Ok();
  if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH) return base::Fail(detail::ErrnoError("kill", errno));
  return base::Ok();
}

base::Status Process::Release() {
  if (!valid()) return base::Fail("release: no process");
  // From here the reaper thread owns the pid. Setting released makes valid() false, so Wait cannot
  // compete with it for the status.
  if (!impl_->reaped) ReapLater(impl_->pid);
  impl_->released = true;
  return base::Ok();
}

base::Result<Process> Start(const Command& cmd) {
  auto pid = Spawn(cmd, -1);
  if (!pid) return base::Fail(pid.error());
  auto impl = std::make_unique<Process::Impl>();
  impl->pid = *pid;
  return Process(std::move(impl));
}

base::Result<CaptureResult> RunCapture(const Command& cmd, std::chrono::milliseconds timeout,
                                       const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  int fds[2];
  // Close-on-exec is set at creation, so a program started by another thread meanwhile cannot
  // inherit the write end and hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(detail::ErrnoError("pipe", errno));
  // This process's write end must be closed right after the spawn, or read would never report end
  // of file.
  auto pid = Spawn(cmd, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return base::Fail(pid.error());
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier limit wins: a 60 s timeout with 5 s left in ctx gives 5 s.
  if (auto rem = ctx.Remaining()) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(*rem));
  }
  CaptureResult res;
  bool exited = false;
  bool eof = false;
  bool cancelled = false;
  std::chrono::steady_clock::time_point drain_until{};
  char buf[65536];
  // KillTree follows parent links; the group kill also reaches processes whose parent already died
  // but which stayed in the group. It must run before the child is reaped, while its pid still
  // reserves the group number.
  auto kill_all = [&] {
    (void)KillTree(*pid);
    ::kill(-*pid, SIGKILL);
  };
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!exited) {
      int status = 0;
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) {
        exited = true;
        res.exit_code = DecodeStatus(status);
        drain_until = now + kDrainGrace;
      } else if (now >= deadline || ctx.Done()) {
        // Only a real cancellation becomes an error. A context that ran out of time is reported as
        // timed_out, like the timeout itself.
        cancelled = ctx.Done() && ctx.Err().Is(base::kCancelled);
        res.timed_out = !cancelled;
        kill_all();
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        res.exit_code = -1;
        // Leaves a short while to collect what was already in the pipe before the kill.
        drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      }
    }
    // End of file alone is not enough: a child can close its output and go on running.
    if (exited && (eof || now >= drain_until)) break;
    auto limit = exited ? drain_until : std::min(deadline, now + std::chrono::milliseconds(50));
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count());
    // Short slices notice the child's exit and cancellation.
    wait_ms = std::clamp(wait_ms, 1, 50);
    // A pipe at end of file makes poll return at once, so the loop sleeps instead of spinning
    // until the child exits.
    if (eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
      continue;
    }
    struct pollfd pfd{fds[0], POLLIN, 0};
    int pr = ::poll(&pfd, 1, wait_ms);
    if (pr < 0 && errno != EINTR) {
      eof = true;
    } else if (pr > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n == 0) {
        eof = true;
      } else if (n > 0) {
        // With 33,554,000 bytes stored, room is 432, so a full 65,536-byte read adds just 432.
        size_t room = kMaxCapture - std::min(kMaxCapture, res.output.size());
        res.output.append(buf, std::min(static_cast<size_t>(n), room));
      } else if (errno != EINTR && errno != EAGAIN) {
        eof = true;
      }
    }
  }
  ::close(fds[0]);
  // Cancellation discards the captured output; a timeout returns it with exit_code -1.
  if (cancelled) return base::Fail(ctx.Err());
  return res;
}

int CurrentPid() noexcept { return static_cast<int>(::getpid()); }

void ExitNow(int code) noexcept {
  // _Exit runs no atexit handlers or static destructors, which threads still running could trip
  // over, and does not promise to flush stdio; hence the explicit flush.
  std::fflush(nullptr);
  std::_Exit(code);
}
// Matches the constant ListProcesses puts in session_id, so comparing the two always finds the
// same session.
std::optional<std::uint32_t> CurrentSessionID() noexcept { return 1; }

base::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("executable path: " + ec.message());
  return p;
}

namespace {

// Reads until end of file because /proc files report no useful size, and stops at about 1 MiB.
// Only a failed open gives nullopt; a read error returns what was gathered so far.
std::optional<std::string> ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::vector<ProcessInfo>> ListProcesses() {
#ifdef ORVID_TEST_BUILD
  detail::NoteProcessListing();
#endif
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Fail(detail::ErrnoError("list processes", errno));
  std::vector<ProcessInfo> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps purely numeric names: "self" fails at the first character, "12ab" at the third.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    auto stat = ReadSmall(base + "/stat");
    if (!stat) continue;  // ended meanwhile
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    info.session_id = 1;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    info.name = stat->substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2) info.parent_pid = ppid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    // The link can be unreadable, as for other users' processes or kernel threads. The name from
    // stat then stays, which the kernel cuts to 15 characters for ordinary programs.
    if (!ec) {
      info.image_path = exe.string();
      info.name = exe.filename().string();
    }
    if (auto cl = ReadSmall(base + "/cmdline"); cl && !cl->empty()) {
      std::vector<std::string> args;
      size_t start = 0;
      // Each argument ends in a NUL. "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
      // and the final NUL adds none.
      while (start < cl->size()) {
        size_t z = cl->find('\0', start);
        if (z == std::string::npos) z = cl->size();
        args.push_back(cl->substr(start, z - start));
        start = z + 1;
      }
      info.command_line = base::BuildWindowsCommandLine(args);
    }
    out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

// Descendants are gathered before the first kill, since orphans get a new parent and the links
// would be lost. If 10 started 11 and 12, and 11 started 13, the victims are 11, 12 and 13. When
// the listing fails, only the root is killed.
base::Status KillTree(int pid) {
  if (pid <= 0) return base::Fail("kill tree: invalid pid");
  auto list = ListProcesses();
  std::vector<int> victims;
  if (list) {
    std::multimap<int, int> children;
    for (const auto& p : *list) children.emplace(p.parent_pid, p.pid);
    // The listing is no snapshot, so reused pids could form a loop; seen makes sure each pid is
    // queued once.
    std::set<int> seen{pid};
    std::vector<int> queue{pid};
    while (!queue.empty()) {
      int cur = queue.back();
      queue.pop_back();
      auto [b, e] = children.equal_range(cur);
      for (auto it = b; it != e; ++it) {
        if (seen.insert(it->second).second) {
          victims.push_back(it->second);
          queue.push_back(it->second);
        }
      }
    }
  }
  // The root first, so it cannot start more children meanwhile.
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return base::Fail(detail::ErrnoError("kill", errno));
  for (int v : victims) ::kill(v, SIGKILL);
  return base::Ok();
}

// Signals this one pid and leaves its children running. Ok means the signal was sent or the
// process was already gone; running out of wait is not an error.
base::Status KillProcess(int pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return base::Fail("kill: invalid pid");
  if (::kill(pid, SIGKILL) != 0) {
    if (errno == ESRCH) return base::Ok();
    return base::Fail(detail::ErrnoError("kill", errno));
  }
  // Ended once it no longer answers signal 0 or is a zombie nobody reaped yet.
  auto ended = [pid] {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    // In "42 (x) Z" the state letter stands two places after the last ')'.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  auto until = std::chrono::steady_clock::now() + wait;
  // A zero wait skips the check altogether.
  while (std::chrono::steady_clock::now() < until && !ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Ok();
}

base::Result<std::filesystem::path> WindowsToolPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return base::Fail("windows tool: not a bare name: " + name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a colon, substr takes all that is left. "/usr/bin::/bin" yields "/usr/bin", an empty
    // entry that is skipped, then "/bin"; the first executable match wins.
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;  // never the working folder
    std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::FailKind(std::string(base::kNotFound), "windows tool: " + name + " not found");
}

// Bytes pass through unchanged, with no check that they are valid UTF-8.
std::string ConsoleOutputToUtf8(std::string_view bytes) { return std::string(bytes); }

}  // namespace orvid::sys
