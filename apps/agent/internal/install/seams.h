// What the installation does to the machine beyond plain file reads: the
// service manager, processes, file moves and pauses. Production uses the real
// calls; tests swap in recording or failing ones with testing::ScopedSeams.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/codesign.h"
#include "internal/sys/process.h"

namespace orvid::install {

struct Seams {
  // The watchdog service (package winsvc).
  std::function<base::Status(const std::filesystem::path&)> serviceInstall;
  std::function<base::Status()> serviceUninstall, serviceStart, serviceStop;
  std::function<bool()> serviceInstalled, serviceRunning;
  // The service process's ID as the service manager reports it; 0 when none.
  std::function<int()> servicePid;
  // Processes.
  std::function<base::Result<std::vector<sys::ProcessInfo>>()> listProcesses;
  std::function<base::Status(int pid)> terminate;
  std::function<base::Result<sys::Process>(const sys::Command&)> start;
  // Starts a program with the desktop shell's token (the session's user,
  // unelevated): what an elevated process starts for the user.
  std::function<base::Status(const sys::Command&)> startAsShellUser;
  // The user logged on to this session is this process's user; nullopt when
  // that cannot be told.
  std::function<std::optional<bool>()> desktopUserIsUs;
  std::function<base::Result<sys::CaptureResult>(const sys::Command&, std::chrono::milliseconds)> runCapture;
  // Files that change the installation.
  std::function<base::Status(const std::filesystem::path&, const std::filesystem::path&)> copy, rename;
  std::function<base::Status(const std::filesystem::path&)> remove, removeAll;
  // Another process holds the single-instance lock.
  std::function<bool()> instanceRunning;
  std::function<bool()> isElevated;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string& title, const std::string& text)> alert;
  // The machine-wide browser policies of the workplace resources.
  std::function<base::Status()> applyMachinePolicies;
  // The pinned publisher's signature of an agent executable, held open
  // without write sharing while the result lives; its file version.
  std::function<base::Result<sys::VerifiedFile>(const std::filesystem::path&)> verifySignature;
  std::function<std::string(const std::filesystem::path&)> fileVersion;
  // The folder only administrators write (sys::AdminOnlyDir).
  std::function<base::Result<std::filesystem::path>()> adminDir;
};

// The machine-wide browser policies the installation applies (the workplace
// resources'); set where the program is put together, none until then.
void SetMachinePolicies(std::function<base::Status()> apply);

// The seams in force.
const Seams& seams();
// The real calls.
Seams RealSeams();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Puts s in force for its lifetime (members left empty keep the real call).
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams s);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;
};
}  // namespace testing
#endif

}  // namespace orvid::install
