#include "app_test_fixture.h"
#include "app_ui_window.h"
#include "internal/resources/lock.h"
#include "internal/ui/fake_canvas_test.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/install/uninstall_report.h"
#include "internal/protocol/user_quit.h"
#include "internal/resources/configure.h"
#include "internal/ui/footer.h"
#include "internal/ui/window_logic.h"
#include "orvid_build_config.h"

namespace orvid::agent {
base::Status showFileInExplorer(const std::string& path);  // app_ui_commands.cpp (the «Журнал» start)
}  // namespace orvid::agent

namespace orvid::agent::testing {
namespace {

class AppUITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->uiBackground = [](const char*, std::function<void()> fn) { fn(); };
    app_->doneCh = base::Signal();
    protocol::ClearUserQuit();
  }
  void TearDown() override {
    install::testing::SetUninstallForTesting(nullptr);
    AppTest::TearDown();
  }
  std::vector<std::string> Opened() {
    std::string text = orvid::testing::ReadAll(browser_log_path_);
    std::vector<std::string> out;
    for (auto& l : base::Split(text, "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
  std::filesystem::path browser_log_path_ = tmp_.path() / "browser.log";
  orvid::testing::ScopedEnv browser_log_{"ORVID_TEST_BROWSER_LOG", base::PathU8(browser_log_path_)};
};

// A mode's detail that points at a button names one the footer has.
TEST(InstallModeText, NamesOnlyButtonsThatAreThere) {
  std::set<std::string> labels;
  for (int id = ui::kBtnCabinet; id <= ui::kBtnQuit; ++id) labels.insert(ui::ButtonLabel(id));
  for (int bits = 0; bits < 64; ++bits) {
    const install::ModeFacts f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                               (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
    const std::string detail = install::modeFor(f).detail;
    for (size_t at = detail.find("«"); at != std::string::npos; at = detail.find("«", at)) {
      at += std::string("«").size();
      const size_t end = detail.find("»", at);
      ASSERT_NE(end, std::string::npos) << detail;
      EXPECT_TRUE(labels.count(detail.substr(at, end - at))) << detail;
    }
  }
}

TEST_F(AppUITest, QuitPathsCloseTheDoneSignalOnce) {
  base::Signal done = app_->doneCh;
  app_->QuitApp();
  EXPECT_TRUE(done.Closed());
  EXPECT_TRUE(protocol::UserQuitActive());
  EXPECT_FALSE(app_->doneCh.valid());
  app_->QuitApp();  // a second quit finds nothing to close

  app_->doneCh = base::Signal();
  app_->quitForUpdate();
  EXPECT_FALSE(protocol::UserQuitActive()) << "the updated agent must start normally";
}

TEST_F(AppUITest, FullUninstallAsksFirst) {
  int runs = 0;
  install::testing::SetUninstallForTesting([&](bool wipe) {
    ++runs;
    EXPECT_TRUE(wipe);
    return install::UninstallReport{{{"service", true, ""}, {"user_data", false, "access denied"}}};
  });
  app_->confirmFullUninstall = [] { return false; };
  app_->runStatusCommand(ui::kBtnUninstall);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(protocol::UserQuitActive());
  EXPECT_FALSE(app_->doneCh.Closed());

  std::vector<std::string> alerts;
  install::Seams seams;
  seams.alert = [&](const std::string&, const std::string& text) { alerts.push_back(text); };
  install::testing::ScopedSeams scoped(std::move(seams));
  base::Signal done = app_->doneCh;
  app_->confirmFullUninstall = [] { return true; };
  app_->runTrayItem(ui::kTrayUninstall);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(protocol::UserQuitActive());
  EXPECT_TRUE(done.Closed());
  EXPECT_NE(Log().find("not removed [user_data]"), std::string::npos) << Log();
  // The user is told what stayed and why.
  EXPECT_EQ(alerts, std::vector<std::string>{"Orvid Agent удалён не полностью. Не удалось удалить: данные агента (access denied)."});
}

TEST_F(AppUITest, CabinetPagesAndTheBrowserRule) {
  app_->cfg.APIURL = "https://s.example/";
  app_->OpenCabinet();  // unbound client
  app_->cfg.DeviceID = "d1";
  app_->cfg.DeviceToken = "t";
  app_->OpenCabinet();
  app_->user.UserType = "Admin";
  app_->OpenCabinet();
  app_->pairingActive = true;
  app_->pairingBindURL = "https://s.example/bind/p1";
  app_->OpenCabinet();
  app_->openBrowser("file:///C:/Windows/System32/calc.exe");
  app_->openBrowser("   ");
  std::vector<std::string> want = {"https://s.example/download", "https://s.example/app/devices/d1",
                                   "https://s.example/admin/workstation", "https://s.example/bind/p1"};
  EXPECT_EQ(Opened(), want);
  EXPECT_NE(Log().find("only http and https"), std::string::npos);
}

// An elevated agent (an administrator's) opens pages and the log folder with
// the desktop shell's token, so the browser and Explorer are the user's own
// and not elevated ones; elevated, it never starts them with its own token,
// also not when the desktop is another user's, cannot be told or has no shell
// token to give. Wine runs everything elevated, so the answers are Windows'
// through the seams.
TEST_F(AppUITest, AnElevatedAgentStartsPagesAndTheLogOnlyWithTheShellsToken) {
  orvid::testing::ScopedEnv real_start{"ORVID_TEST_BROWSER_LOG", ""};
  const struct {
    bool elevated;
    std::optional<bool> desktop_is_us;
    bool shell_start_works;
    bool via_shell, via_own;  // the starts tried
  } cases[] = {
      {false, true, true, false, true},
      {true, true, true, true, false},
      {true, false, true, false, false},         // another user's desktop (credentials typed for this agent)
      {true, std::nullopt, true, false, false},  // whose desktop cannot be told
      {true, true, false, true, false},          // no shell token to be had: nothing started
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "elevated=" << c.elevated << " desktop_is_us="
                                      << (c.desktop_is_us ? (*c.desktop_is_us ? "yes" : "no") : "unknown"));
    std::vector<sys::Command> shell, own;
    install::Seams seams;
    seams.isElevated = [&] { return c.elevated; };
    seams.desktopUserIsUs = [&] { return c.desktop_is_us; };
    seams.startAsShellUser = [&](const sys::Command& cmd) -> base::Status {
      shell.push_back(cmd);
      if (!c.shell_start_works) return base::Fail("shell window: none");
      return base::Ok();
    };
    seams.start = [&](const sys::Command& cmd) -> base::Result<sys::Process> {
      own.push_back(cmd);
      return base::Fail("not started in a test");
    };
    install::testing::ScopedSeams scoped(seams);
    auto st = app_->launchBrowser("https://s.example/app/devices/d1");
    EXPECT_EQ(bool(st), c.via_shell && c.shell_start_works);
    EXPECT_EQ(shell.size(), c.via_shell ? 1u : 0u);
    EXPECT_EQ(own.size(), c.via_own ? 1u : 0u);
    for (const auto* list : {&shell, &own})
      for (const auto& cmd : *list) {
        EXPECT_EQ(cmd.program, sys::ToolCommand("rundll32").program) << "the system's own, by full path";
        EXPECT_EQ(cmd.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", "https://s.example/app/devices/d1"}));
      }
    shell.clear();
    own.clear();
    (void)showFileInExplorer("C:\\Users\\u\\AppData\\Local\\Orvid\\logs\\session.log");
    EXPECT_EQ(shell.size(), c.via_shell ? 1u : 0u) << "«Журнал»";
    EXPECT_EQ(own.size(), c.via_own ? 1u : 0u) << "«Журнал»";
    for (const auto* list : {&shell, &own})
      for (const auto& cmd : *list) EXPECT_EQ(cmd.program, sys::ToolCommand("explorer.exe").program);
  }
}

TEST_F(AppUITest, ActionsChangeWhatTheyOwn) {
  app_->runStatusAction("common-autoupdate");
  EXPECT_TRUE(app_->cfg.AutoUpdateCRL);
  app_->runStatusAction("resource-settings:nalog");
  EXPECT_TRUE(app_->resourceExpanded("nalog"));
  app_->runStatusAction("resource-settings:nalog");
  EXPECT_TRUE(app_->resourceExpanded("nalog")) << "an open row stays open";
  EXPECT_EQ(app_->userNotice, "Настройка: ресурс не найден или ещё не подключён");
  app_->runStatusAction("resource-toggle:nalog");
  EXPECT_FALSE(app_->resourceExpanded("nalog"));
  app_->runStatusAction("site");
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(AppUITest, ModelFollowsTheBinding) {
  app_->host = "PC-7";
  auto lines = app_->statusWindowModel();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].Text, "ПК ещё не привязан");
  EXPECT_EQ(lines[1].Text, "Компьютер: PC-7");
  app_->cfg.DeviceID = "d1";
  app_->cfg.DeviceToken = "t";
  app_->orgName = "ООО Тест";
  app_->cfg.BlockManageExpanded = true;
  app_->walletBalance = "3";
  lines = app_->statusWindowModel();
  EXPECT_EQ(lines[0].Kind, "headerOrg");
  EXPECT_EQ(lines[0].Text, "ООО Тест");
  bool wallet = false, steps = false;
  for (const auto& l : lines) {
    wallet |= l.Text == "Баланс: 3 BYN";
    steps |= l.Kind == "step";
  }
  EXPECT_TRUE(wallet);
  EXPECT_TRUE(steps) << "the open management block lists the checklist";
  app_->pairingActive = true;
  EXPECT_EQ(app_->statusWindowModel()[0].Text, "Подтвердите привязку в браузере");
}

// «Статус» on a bound computer repairs remote support; it does not claim the
// repair is missing from the build.
TEST_F(AppUITest, StatusOnABoundComputerRunsTheRepair) {
  app_->cfg.DeviceID = "d1";
  app_->cfg.DeviceToken = "t";
  int repairs = 0;
  app_->rdRepairFn = [&] { ++repairs; };
  app_->runStatusCommand(ui::kBtnStatus);
  EXPECT_EQ(repairs, 1);
  std::lock_guard lk(app_->mu);
  EXPECT_EQ(app_->userNotice.find("недоступно"), std::string::npos) << app_->userNotice;
}

// The painter's input is the real state: a running workplace operation
// withholds the step chips, and a catalogued resource is drawn with its icon.
TEST_F(AppUITest, PaintInputIsTheWorkplaceAndTheCatalogue) {
  ui::statusViewLine step{.Kind = "prepStep", .Text = "Браузер · нужно", .Status = "warn", .ResourceID = "eschf",
                          .Actions = "configure:Настроить"};
  ui::statusViewLine row{.Kind = "resourceRow", .Text = "ЭСЧФ", .Status = "ok", .ResourceID = "eschf",
                         .CanOpen = true};
  auto paint = [&](ui::testing::RecordingCanvas& c) {
    ui::PaintOutput out;
    ui::paintStatusLines(&c, {row, step}, 480, 600, 0, true, uiPaintInput(app_.get(), 96, false, 0), out);
    int chips = 0;
    for (const auto& a : out.actionRects) chips += a.id.starts_with("prep-action:");
    return chips;
  };
  ui::testing::RecordingCanvas idle;
  EXPECT_EQ(paint(idle), 1);
  ASSERT_FALSE(idle.ops.empty());
  EXPECT_EQ(idle.ops[0].what, "icon") << "the catalogue's icon of eschf";
  EXPECT_EQ(idle.TextOp("ЭСЧФ")->r.left, 18 + 18 + 6);

  resources::setWorkplaceBusy("configure", 40, "sos", "СОС…");
  ui::testing::RecordingCanvas busy;
  int chips = paint(busy);
  resources::setInstallProgress({});
  EXPECT_EQ(chips, 0) << "no chip while an operation runs";
}

// Nothing answers the manifest here: a check that could not be made is
// shown as its error, never as "up to date".
TEST_F(AppUITest, UpdateCheckThatFailsIsNotReportedUpToDate) {
  app_->trayCheckUpdate();
  std::lock_guard lk(app_->mu);
  EXPECT_TRUE(app_->userNotice.starts_with("Обновление: ")) << app_->userNotice;
  EXPECT_EQ(app_->userNotice.find("актуален"), std::string::npos);
}

// The tray's update command tells the user what the check's state says; the
// result map's flags are for the job report and may be absent.
TEST_F(AppUITest, UpdateCommandFollowsTheOutcomeState) {
  using S = UpdateOutcome::State;
  struct Case {
    S state;
    bool failed;
    const char* notice;
  } cases[] = {
      {S::kNone, false, "Агент актуален (v1.2.3)"},
      {S::kApplied, false, "Агент обновлён — перезапуск…"},
      {S::kElevationPending, false, "Нужен UAC для обновления в Program Files…"},
      {S::kAvailable, false, "Есть v9.0.0, но не применено — см. лог / UAC"},
      {S::kNeedsElevation, true, "Обновление: нужны права"},
  };
  for (const Case& k : cases) {
    app_->checkForUpdateFn = [&k](bool) {
      UpdateOutcome o;
      o.result = {{"current", "1.2.3"}, {"latest", "9.0.0"}};
      o.state = k.state;
      if (k.failed) o.err = base::Error("нужны права");
      return o;
    };
    app_->trayCheckUpdate();
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->userNotice, k.notice);
  }
}

#ifndef _WIN32
// A workplace's manual link that no browser opened is reported as such (the
// stand-in has no rundll32, as a machine without it would not).
TEST_F(AppUITest, ABrowserThatDidNotStartIsAnError) {
  app_->ensureResourceURLOpener();
  orvid::testing::ScopedEnv no_log("ORVID_TEST_BROWSER_LOG", std::nullopt);
  auto st = resources::OpenURL("https://s.example/manual");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("rundll32"), std::string::npos) << st.error().text();
  EXPECT_FALSE(resources::OpenURL("file:///C:/Windows/System32/calc.exe"));
}
#endif

}  // namespace
}  // namespace orvid::agent::testing
