// Child processes: start (optionally hidden, with an explicit environment),
// capture output with a deadline, list, kill a tree. The stand-in uses
// posix_spawn; Windows command lines are built with base::BuildWindowsCommandLine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sys/env.h"

namespace orvid::sys {

// Win32 creation flags (ignored by the stand-in).
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t kCreateNewConsole = 0x00000010;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;

struct Command {
  // A path, or the bare name of a Windows tool ("schtasks", "cmd.exe"),
  // which starts from the system folder only (WindowsToolPath). The stand-in
  // looks a bare name up in PATH.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; nullopt inherits this process's.
  std::optional<EnvList> env;
  // Empty: this process's working folder.
  std::filesystem::path workdir;
  // Start the window hidden (STARTF_USESHOWWINDOW + SW_HIDE).
  bool hidden = false;
  std::uint32_t creation_flags = 0;
  // Standard input, output and error on the null device: what the child
  // prints reaches none of this process's handles (Start only).
  bool null_stdio = false;
  // Windows: the complete command line, used instead of quoting program+args
  // (program still names the executable). Natively split as Windows would.
  std::optional<std::string> raw_command_line;
};

class Process {
 public:
  Process();
  ~Process();  // closes the handle; the child keeps running
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  int pid() const noexcept;
  bool valid() const noexcept;
  // True when the child has ended within the timeout.
  [[nodiscard]] base::Result<bool> Wait(std::chrono::milliseconds timeout);
  // Set once Wait has seen the child end.
  std::optional<int> ExitCode() const noexcept;
  [[nodiscard]] base::Status Kill();
  // Drops the handle without waiting; the child runs on its own.
  [[nodiscard]] base::Status Release();

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] base::Result<Process> Start(const Command& cmd);

struct CaptureResult {
  int exit_code = -1;  // -1 when killed at the deadline
  std::string output;  // stdout and stderr interleaved, as written
  bool timed_out = false;
};

// Runs the command with stdin empty and captures its output. At the timeout
// (or the context's deadline) the child's tree is killed and timed_out set;
// cancellation kills it too and returns the context's error. Output left open
// by a grandchild after the child ended is read only briefly.
[[nodiscard]] base::Result<CaptureResult> RunCapture(const Command& cmd, std::chrono::milliseconds timeout,
                                                     const base::Context& ctx = base::Context::Background());

int CurrentPid() noexcept;
// Flushes stdio and ends this process with code at once: no static
// destructors, atexit handlers or DLL teardown run under threads that may
// still be working.
[[noreturn]] void ExitNow(int code) noexcept;
// The terminal-services session of this process; nullopt when not readable
// (the stand-in is in session 1, as it lists every process).
std::optional<std::uint32_t> CurrentSessionID() noexcept;
[[nodiscard]] base::Result<std::filesystem::path> ExecutablePath();

struct ProcessInfo {
  int pid = 0;
  int parent_pid = 0;
  std::string name;                         // the image's file name
  std::string image_path;                   // empty when not readable
  std::optional<std::string> command_line;  // nullopt when not readable
  // The terminal-services session; nullopt when not readable (the stand-in
  // puts every process in session 1).
  std::optional<std::uint32_t> session_id;
};
[[nodiscard]] base::Result<std::vector<ProcessInfo>> ListProcesses();
#ifdef ORVID_TEST_BUILD
namespace testing {
// How many process lists have been taken so far: a look that should be
// cheap can be shown to take none.
std::uint64_t ProcessListings();
}  // namespace testing
namespace detail {
void NoteProcessListing();
}  // namespace detail
#endif
// The process and all its descendants.
[[nodiscard]] base::Status KillTree(int pid);
// The process alone; what it started runs on. An ended process is no error.
// Waits up to wait for it to have ended (its result is not reported).
[[nodiscard]] base::Status KillProcess(int pid, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Where a Windows tool given by bare name is started from: the system folder
// (GetSystemDirectory), and the Windows folder for explorer.exe; ".exe" is
// added when the name has no extension. The stand-in searches PATH.
[[nodiscard]] base::Result<std::filesystem::path> WindowsToolPath(const std::string& name);
// A command for a Windows tool, named by its full path (WindowsToolPath);
// where the tool is not found the name stays, and the start reports it.
[[nodiscard]] Command ToolCommand(const std::string& name, std::vector<std::string> args = {});

// Console programs write in the OEM code page on Windows; identity natively.
std::string ConsoleOutputToUtf8(std::string_view bytes);

// A process this agent did not start (one found in the process list), held
// by a handle: waiting on it or ending it can never reach another process
// that was later given the same ID.
class HeldProcess {
 public:
  HeldProcess();
  ~HeldProcess();
  HeldProcess(HeldProcess&&) noexcept;
  HeldProcess& operator=(HeldProcess&&) noexcept;

  int pid() const noexcept;
  // True when the process has ended within the timeout.
  [[nodiscard]] base::Result<bool> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] base::Status Kill();

  struct Impl;
  explicit HeldProcess(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens pid only while its image is image (compared without case).
[[nodiscard]] base::Result<HeldProcess> OpenProcessWithImage(int pid, const std::filesystem::path& image);

}  // namespace orvid::sys
