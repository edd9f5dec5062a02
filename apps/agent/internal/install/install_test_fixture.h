// A private machine for the installation tests: the per-user and machine
// folders under a temporary folder, and seams that record what the
// installation does to services and child processes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/token.h"
#include "testing/helpers.h"

namespace orvid::install {

class InstallTest : public ::testing::Test {
 protected:
  orvid::testing::TempDir tmp;
  std::filesystem::path local = tmp / "local", roaming = tmp / "roaming", pf = tmp / "pf", temp = tmp / "temp";
  orvid::testing::ScopedEnv e1{"LOCALAPPDATA", base::PathU8(local)};
  orvid::testing::ScopedEnv e2{"APPDATA", base::PathU8(roaming)};
  orvid::testing::ScopedEnv e3{"ProgramFiles", base::PathU8(pf)};
  orvid::testing::ScopedEnv e4{"TEMP", base::PathU8(temp)};
  orvid::testing::ScopedEnv e5{"TMP", base::PathU8(temp)};
  orvid::testing::ScopedEnv e6{"USERPROFILE", base::PathU8(tmp / "profile")};
  orvid::testing::ScopedEnv e7{"ORVID_STANDIN_ROOT", base::PathU8(tmp / "standin")};

  // What the seams saw, in order: "svc-install <exe>", "svc-start", "svc-stop",
  // "run <program> <args...>", "copy <from> <to>", "rename <from> <to>", ...
  std::vector<std::string> steps;
  bool svcInstalled = false, svcRunning = false, elevated = true, taskExists = false;
  std::optional<base::Error> svcInstallError;
  int servicePid = 0;
  std::vector<sys::ProcessInfo> processes;
  std::vector<int> terminated;
  // Program name -> exit code of runCapture (0 when absent).
  std::map<std::string, int> exitCodes;
  // The signature check of an agent executable: passes unless set; the file
  // version every executable reports.
  std::optional<base::Error> signatureError;
  // The check refuses a file whose name ends so (a copy where it landed).
  std::optional<std::string> refuseCheckOf;
  std::string exeVersion = "0.8.87";
  std::filesystem::path adminDir = tmp / "admin";
  int failRenameTo = 0;  // the n-th rename (1-based) fails
  int renames = 0;
  std::unique_ptr<testing::ScopedSeams> scoped;

  void SetUp() override {
    for (const auto& d : {local, roaming, pf, temp, tmp / "profile" / "Desktop"}) std::filesystem::create_directories(d);
    Seams s;
    s.serviceInstall = [this](const std::filesystem::path& exe) -> base::Status {
      steps.push_back("svc-install " + base::PathU8(exe.filename()));
      if (svcInstallError) return std::unexpected(*svcInstallError);
      svcInstalled = true;
      return base::Ok();
    };
    s.serviceUninstall = [this] {
      steps.push_back("svc-uninstall");
      svcInstalled = svcRunning = false;
      return base::Status{};
    };
    s.serviceStart = [this] {
      steps.push_back("svc-start");
      svcRunning = svcInstalled;
      return base::Status{};
    };
    s.serviceStop = [this] {
      steps.push_back("svc-stop");
      svcRunning = false;
      return base::Status{};
    };
    s.serviceInstalled = [this] { return svcInstalled; };
    s.serviceRunning = [this] { return svcRunning; };
    s.servicePid = [this] { return servicePid; };
    s.listProcesses = [this] { return base::Result<std::vector<sys::ProcessInfo>>(processes); };
    s.terminate = [this](int pid) {
      terminated.push_back(pid);
      return base::Status{};
    };
    s.runCapture = [this](const sys::Command& c, std::chrono::milliseconds) -> base::Result<sys::CaptureResult> {
      std::string line = "run " + c.program;
      for (const auto& a : c.args) line += " " + (a.find('\n') == std::string::npos ? a : std::string("<script>"));
      steps.push_back(line);
      sys::CaptureResult r;
      r.exit_code = exitCodes.contains(c.program) ? exitCodes[c.program] : 0;
      if (c.program == "schtasks" && !c.args.empty() && r.exit_code == 0) {
        // A task registry: created, deleted, queried.
        if (c.args[0] == "/Create") taskExists = true;
        if (c.args[0] == "/Delete") taskExists = false;
        if (c.args[0] == "/Query" && !taskExists) r.exit_code = 1;
      }
      return r;
    };
    s.rename = [this](const std::filesystem::path& a, const std::filesystem::path& b) -> base::Status {
      steps.push_back("rename " + base::PathU8(a.filename()) + " " + base::PathU8(b.filename()));
      if (++renames == failRenameTo) return base::Fail("rename refused");
      std::error_code ec;
      std::filesystem::rename(a, b, ec);
      if (ec) return base::Fail(ec.message());
      return base::Ok();
    };
    s.isElevated = [this] { return elevated; };
    s.sleep = [](std::chrono::milliseconds) {};
    s.instanceRunning = [] { return false; };
    s.alert = [this](const std::string&, const std::string& text) { steps.push_back("alert " + text); };
    s.applyMachinePolicies = [this] {
      steps.push_back("policies");
      return base::Status{};
    };
    s.verifySignature = [this](const std::filesystem::path& p) -> base::Result<sys::VerifiedFile> {
      steps.push_back("verify " + base::PathU8(p.filename()));
      if (signatureError) return std::unexpected(*signatureError);
      if (refuseCheckOf && p.filename().string().ends_with(*refuseCheckOf))
        return base::Fail("signature does not match the file");
      // Held as the real check holds it: what is read later through the
      // handle is what was checked here.
      auto held = sys::detail::OpenHeld(p);
      if (!held) return sys::VerifiedFile{.path = p};
      return sys::VerifiedFile{.path = p, .sha256 = sys::Sha256Hex(held->bytes), .hold = held->hold};
    };
    s.fileVersion = [this](const std::filesystem::path&) { return exeVersion; };
    s.adminDir = [this]() -> base::Result<std::filesystem::path> {
      std::filesystem::create_directories(adminDir);
      return adminDir;
    };
    scoped = std::make_unique<testing::ScopedSeams>(std::move(s));
    InvalidateStatusCache();
  }
  void TearDown() override {
    scoped.reset();
    InvalidateStatusCache();
  }

  static void File(const std::filesystem::path& p, std::size_t size) {
    std::filesystem::create_directories(p.parent_path());
    orvid::testing::WriteAll(p, std::string(size, 'x'));
  }
  bool Saw(const std::string& prefix) const {
    for (const auto& s : steps) {
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Index of the first step that starts with prefix; -1 when none.
  int At(const std::string& prefix) const {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace orvid::install
