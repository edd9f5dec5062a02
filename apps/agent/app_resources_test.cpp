#include "app_test_fixture.h"
#include "internal/net/http.h"
#include "internal/resources/resources.h"
#include "internal/resources/test_env.h"

namespace orvid::agent::testing {
namespace {

class AppResourcesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->uiBackground = [](const char*, std::function<void()> fn) { fn(); };
    resources::testing::ResetRebootState();
    resources::testing::SetShutdownRunner([this](const std::vector<std::string>& args) -> base::Result<int> {
      shutdownCalls.push_back(args);
      if (!shutdownError.empty()) return base::Fail(shutdownError);
      return 0;
    });
    resources::testing::SetSOSTransport(
        [](const net::Request&) -> base::Result<net::Response> { return base::Fail("refused"); });
  }
  void TearDown() override {
    resources::testing::ResetSOS();
    resources::testing::SetSOSTransport(nullptr);
    resources::testing::SetShutdownRunner(nullptr);
    resources::testing::ResetRebootState();
    resources::SetURLOpener(nullptr);
    AppTest::TearDown();
  }
  std::string Notice() {
    std::lock_guard lk(app_->mu);
    return app_->userNotice;
  }
  int LogCount(const std::string& needle) {
    std::string log = Log();
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  resources::testenv::World world;
  std::vector<std::vector<std::string>> shutdownCalls;
  std::string shutdownError;
};

TEST_F(AppResourcesTest, AutoUpdateSwitchSavesAndLogsOnlyOnChange) {
  EXPECT_FALSE(app_->AutoUpdateCRLEnabled());
  app_->SetAutoUpdateCRL(true);
  app_->SetAutoUpdateCRL(true);
  WaitTasks();
  EXPECT_TRUE(app_->AutoUpdateCRLEnabled());
  EXPECT_EQ(LogCount("СОС: включена автопроверка/автообновление"), 1);
  auto saved = nlohmann::json::parse(orvid::testing::ReadAll(File()), nullptr, false);
  EXPECT_EQ(saved.value("auto_update_crl", false), true) << saved.dump();
  app_->runStatusAction("common-autoupdate");
  EXPECT_FALSE(app_->AutoUpdateCRLEnabled());
  EXPECT_EQ(LogCount("СОС: автопроверка выключена"), 1);
}

TEST_F(AppResourcesTest, LaunchOfBlanksDoesNothingAndANotReadyOneNamesItsStep) {
  app_->LaunchResource("   ");
  EXPECT_EQ(Notice(), "");
  resources::testing::SetDetectors([] { return resources::AvestInfo{}; }, nullptr);
  app_->LaunchResource(" ESCHF ");
  const auto spec = resources::Get("eschf");
  const auto rep = resources::CheckReadiness("eschf");
  ASSERT_FALSE(rep.Ready);
  std::string want = spec->Title + ": ресурс ещё не готов";
  for (const auto& s : rep.Steps) {
    if (s.Status == "done" || s.Status == "warn") continue;
    want = spec->Title + ": " + s.Label + (s.Detail.empty() ? "" : " — " + s.Detail);
    break;
  }
  EXPECT_EQ(Notice(), want);
  EXPECT_TRUE(app_->resourceExpanded("eschf"));
  app_->runStatusAction("resource-open:eschf");
  EXPECT_TRUE(app_->resourceExpanded("eschf")) << "a second press does not collapse the row";
}

TEST_F(AppResourcesTest, RebootAnswers) {
  resources::NoteCryptoRebootNeeded();
  app_->runStatusAction("reboot-now");
  EXPECT_EQ(Notice(), "Перезагрузка через 30 сек… (отмена: shutdown /a)");
  ASSERT_EQ(shutdownCalls.size(), 1u);
  EXPECT_EQ(shutdownCalls[0][0], "/r");
  EXPECT_EQ(shutdownCalls[0][2], "30");
  app_->runStatusAction("reboot-later");
  EXPECT_EQ(Notice(), "Перезагрузку можно сделать позже");
  EXPECT_EQ(shutdownCalls.back(), (std::vector<std::string>{"/a"}));
  // "Later" without a restart of ours leaves others' alone.
  shutdownCalls.clear();
  app_->RebootLaterFromStatus();
  EXPECT_TRUE(shutdownCalls.empty());

  shutdownError = "not found";
  resources::NoteCryptoRebootNeeded();
  app_->RebootNowFromStatus();
  EXPECT_TRUE(Notice().starts_with("Перезагрузка: shutdown")) << Notice();
  EXPECT_TRUE(resources::NeedsRebootPrompt());
}

TEST_F(AppResourcesTest, ActionErrorsBecomeTheNotice) {
  app_->runStatusAction("prep-action:eschf|nope");
  EXPECT_EQ(Notice(), "Настройка: неизвестное действие: nope");
  app_->runStatusAction("resource-settings:bgs");
  EXPECT_EQ(Notice(), "Настройка: ресурс не найден или ещё не подключён");
  EXPECT_TRUE(app_->resourceExpanded("bgs"));
}

}  // namespace
}  // namespace orvid::agent::testing
