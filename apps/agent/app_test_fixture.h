// Shared fixture of the agent package's tests: a private folder for the
// configuration, the stand-in root, the roaming folder and the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/signal.h"
#include "internal/base/task.h"
#include "internal/base/utf.h"
#include "internal/protocol/roaming.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::agent::testing {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Dir());
    agentlog::testing::ResetForTesting();
    protocol::testing::SetRoamingDirForTesting(tmp_ / "roaming" / "Orvid");
    app_ = std::make_unique<App>();
    app_->configDirOverride = base::PathU8(Dir());
    app_->usersRoot = tmp_ / "Users";
    app_->consoleUserName = [] { return std::string(); };
    // Logins and pairings start remote-support repairs; these tests leave the
    // copy alone (the remote-support tests undo this).
    app_->rdRepairFn = [] {};
    app_->rdOps.adoptSecurity = [] { return base::Result<bool>(false); };
    app_->doneCh = quit_;
  }
  void TearDown() override {
    // As a quit does: waits of the App's tasks end now, not after their
    // delays, when the App and its folder are gone.
    quit_.Close();
    if (app_) app_->doneCh.Close();
    // The chat's poll ends with the App, which outlives this wait.
    if (app_) app_->stopChatPoll();
    WaitTasks();
    rustdesk::HoldForRemoval(false);  // process-wide, set by the uninstall paths
    protocol::testing::SetRoamingDirForTesting({});
    agentlog::testing::ResetForTesting();
  }

  // Lets background saves finish before the folder goes away.
  static void WaitTasks() {
    (void)base::WaitTasks(0, std::chrono::seconds(2));
  }

  // Background work under a loaded machine can take seconds; a wait that
  // ends as soon as the condition holds costs nothing when it is fast.
  static bool Eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::filesystem::path Dir() const { return tmp_ / "cfg"; }
  std::filesystem::path File() const { return Dir() / "agent.json"; }
  std::filesystem::path Backup() const { return Dir() / "agent.json.binding.bak"; }
  std::string Log() const {
    std::string path = agentlog::Path();
    return path.empty() ? std::string() : orvid::testing::ReadAll(base::U8Path(path));
  }
  // A new App reading the same folder, as a restart would.
  std::unique_ptr<App> Reopen() const {
    auto a = std::make_unique<App>();
    a->configDirOverride = base::PathU8(Dir());
    a->usersRoot = tmp_ / "Users";
    a->consoleUserName = [] { return std::string(); };
    return a;
  }

  orvid::testing::TempDir tmp_;
  orvid::testing::ScopedEnv log_dir_{"ORVID_AGENTLOG_DIR", base::PathU8(tmp_.path() / "logs")};
  orvid::testing::ScopedEnv standin_{"ORVID_STANDIN_ROOT", base::PathU8(tmp_.path() / "standin")};
  base::Signal quit_;  // the App's done signal until a test or a run replaces it
  std::unique_ptr<App> app_;
};

}  // namespace orvid::agent::testing
