/*
 * Drives the App's workplace-resource actions and checks what the user would see: the notice, the
 * log, the saved settings and the painted status window. The fixture puts fakes in place of the
 * shutdown command and the revocation-list transport, and runs the window's background work inside
 * the call, so most results can be checked straight away. The fakes and the reboot state live in
 * the resources package rather than in the App, so they are set up before each test and reset
 * after it. The last test goes from the state through the window's lines to painted click targets.
 */
#include <algorithm>

#include "app_test_fixture.h"
#include "internal/base/text.h"
#include "internal/net/http.h"
#include "internal/resources/resources.h"
#include "internal/resources/test_env.h"
#include "internal/ui/fake_canvas_test.h"
#include "internal/ui/paint.h"

namespace orvid::agent::testing {
namespace {

class AppResourcesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Work meant for the background runs before the action returns. A test that cares about the
    // thread replaces this hook with a queue.
    app_->uiBackground = [](const char*, std::function<void()> fn) { fn(); };
    resources::testing::ResetRebootState();
    // The arguments are recorded before the failure is decided, so a refused call is counted too.
    // Success is reported as exit code 0.
    resources::testing::SetShutdownRunner([this](const std::vector<std::string>& args) -> base::Result<int> {
      shutdownCalls.push_back(args);
      if (!shutdownError.empty()) return base::Fail(shutdownError);
      return 0;
    });
    // Each request fails, so a check started by the switch or by a launch can't reach the network.
    resources::testing::SetSOSTransport(
        [](const net::Request&) -> base::Result<net::Response> { return base::Fail("refused"); });
  }
  void TearDown() override {
    resources::testing::ResetSOS();
    resources::testing::SetSOSTransport(nullptr);
    // The runner captures this fixture and the URL opener captures the App, so both are removed
    // before the base class tears down.
    resources::testing::SetShutdownRunner(nullptr);
    resources::testing::ResetRebootState();
    resources::SetURLOpener(nullptr);
    AppTest::TearDown();
  }
  std::string Notice() {
    std::lock_guard lk(app_->mu);
    return app_->userNotice;
  }
  // Counts occurrences in one reading of the log. The search resumes one character after each
  // match, so overlapping matches count too: "aa" is found twice in "aaa".
  int LogCount(const std::string& needle) {
    std::string log = Log();
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  resources::testenv::World world;
  std::vector<std::vector<std::string>> shutdownCalls;
  // While empty, shutdown succeeds; any text makes the following calls fail with it.
  std::string shutdownError;
};

TEST_F(AppResourcesTest, AutoUpdateSwitchSavesAndLogsOnlyOnChange) {
  EXPECT_FALSE(app_->AutoUpdateCRLEnabled());
  app_->SetAutoUpdateCRL(true);
  // The second call finds the value unchanged and returns early, which is why the log line below
  // is expected once.
  app_->SetAutoUpdateCRL(true);
  WaitTasks();
  EXPECT_TRUE(app_->AutoUpdateCRLEnabled());
  EXPECT_EQ(LogCount("СОС: включена автопроверка/автообновление"), 1);
  auto saved = nlohmann::json::parse(orvid::testing::ReadAll(File()), nullptr, false);
  // The default is false, so a key missing from the saved file fails here just as a wrong value
  // does.
  EXPECT_EQ(saved.value("auto_update_crl", false), true) << saved.dump();
  app_->runStatusAction("common-autoupdate");
  EXPECT_FALSE(app_->AutoUpdateCRLEnabled());
  EXPECT_EQ(LogCount("СОС: автопроверка выключена"), 1);
}

TEST_F(AppResourcesTest, LaunchOfBlanksDoesNothingAndANotReadyOneNamesItsStep) {
  app_->LaunchResource("   ");
  EXPECT_EQ(Notice(), "");
  // An empty AvestInfo reports the crypto software as absent, which keeps eschf from being ready
  // on whatever machine runs the test.
  resources::testing::SetDetectors([] { return resources::AvestInfo{}; }, nullptr);
  app_->LaunchResource(" ESCHF ");
  const auto spec = resources::Get("eschf");
  const auto rep = resources::CheckReadiness("eschf");
  ASSERT_FALSE(rep.Ready);
  std::string want = spec->Title + ": ресурс ещё не готов";
  // Picks the blocking step by the same rule as LaunchResource: skip "done" and "warn", take the
  // first one left, and add its detail if there is one.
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
  // The restart requested just above is still recorded as ours, so this answer also sends the
  // cancel.
  app_->runStatusAction("reboot-later");
  EXPECT_EQ(Notice(), "Перезагрузку можно сделать позже");
  EXPECT_EQ(shutdownCalls.back(), (std::vector<std::string>{"/a"}));
  // "Later" without a restart of ours leaves others' alone.
  shutdownCalls.clear();
  // That cancel has already ended our restart, so a second "later" must not run shutdown at all.
  app_->RebootLaterFromStatus();
  EXPECT_TRUE(shutdownCalls.empty());

  shutdownError = "not found";
  resources::NoteCryptoRebootNeeded();
  app_->RebootNowFromStatus();
  EXPECT_TRUE(Notice().starts_with("Перезагрузка: shutdown")) << Notice();
  // A restart that couldn't be scheduled leaves the question open, so the user can answer it
  // again.
  EXPECT_TRUE(resources::NeedsRebootPrompt());
}

// "Later" never waits for shutdown /a on the window thread.
TEST_F(AppResourcesTest, LaterCancelsOffTheWindowThread) {
  std::vector<std::function<void()>> deferred;
  // Queues the work instead of running it, so the test can look at the state between the answer
  // and the cancel.
  app_->uiBackground = [&](const char*, std::function<void()> fn) { deferred.push_back(std::move(fn)); };
  resources::NoteCryptoRebootNeeded();
  ASSERT_TRUE(resources::RequestSystemReboot(30));
  shutdownCalls.clear();
  app_->RebootLaterFromStatus();
  EXPECT_EQ(Notice(), "Перезагрузку можно сделать позже");
  EXPECT_TRUE(shutdownCalls.empty());
  // The question goes away at once, before the queued cancel has run.
  EXPECT_FALSE(resources::NeedsRebootPrompt());
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  EXPECT_EQ(shutdownCalls, (std::vector<std::vector<std::string>>{{"/a"}}));
}

TEST_F(AppResourcesTest, ActionErrorsBecomeTheNotice) {
  // The resource stands before the bar and the action after it; here the resource exists and the
  // action doesn't.
  app_->runStatusAction("prep-action:eschf|nope");
  EXPECT_EQ(Notice(), "Настройка: неизвестное действие: nope");
  app_->runStatusAction("resource-settings:bgs");
  EXPECT_EQ(Notice(), "Настройка: ресурс не найден или ещё не подключён");
  EXPECT_TRUE(app_->resourceExpanded("bgs"));
}

// The status window's resource block as the catalogue and the workplace state
// make it: the live resources first, then the stubs; the reboot question on
// top; an expanded resource with its issues, its action chips and the running
// configuration's progress; and the click targets of each.
TEST_F(AppResourcesTest, StatusWindowResourceBlock) {
  resources::testing::SetDetectors([] { return resources::AvestInfo{}; }, nullptr);
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok";
  }
  resources::NoteCryptoRebootNeeded();
  // Both toggles flip the state, so they are called only when the block or the row is closed.
  if (!app_->blockExpanded("resources")) app_->toggleBlock("resources");
  if (!app_->resourceExpanded("eschf")) app_->toggleResource("eschf");
  resources::setWorkplaceBusy("configure", 50, "configure", "СОС…");
  // Measured now: the window only reads what a background refresh stored,
  // and the expectation below must see the same report.
  for (const char* id : {"eschf", "fszn", "mns"}) (void)resources::CheckReadinessCached(id, false);

  const auto lines = app_->statusWindowModel();
  std::vector<std::pair<std::string, std::string>> rows;  // id, state
  for (const auto& l : lines)
    if (l.Kind == "resourceRow") rows.emplace_back(l.ResourceID, l.Status);
  // With Avest absent the three live resources all show "warn". The stubs follow in catalogue
  // order, each as "pending".
  std::vector<std::pair<std::string, std::string>> want = {{"eschf", "warn"}, {"fszn", "warn"}, {"mns", "warn"}};
  for (const auto& c : resources::Catalog())
    if (c.Stub) want.emplace_back(c.ID, "pending");
  EXPECT_EQ(rows, want);
  ASSERT_GE(want.size(), 4u) << "stubs listed after the live resources";

  // Returns the index of the first matching line, or lines.size() if there is none. A "less than"
  // check on the result therefore also proves that its left side was found, which makes indexing
  // with it valid.
  auto at = [&](std::string_view kind, std::string_view id = {}) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].Kind == kind && (id.empty() || lines[i].ResourceID == id)) return i;
    return lines.size();
  };
  ASSERT_LT(at("rebootRow"), at("blockTitle"));
  EXPECT_EQ(lines[at("rebootRow")].Text,
            "После Авест нужна перезагрузка. Сейчас или позже? «Сейчас» — через 30 с программы закроются без сохранения.");
  EXPECT_EQ(lines[at("checkRow")].Text, "Автообновление СОС и УЦ");

  // eschf is open: its issues (crypto first, as the readiness lists them),
  // the actions, then the progress, all before fszn's row.
  const size_t eschf = at("resourceRow", "eschf"), fszn = at("resourceRow", "fszn");
  EXPECT_TRUE(lines[eschf].Expanded && lines[eschf].CanConfigure && !lines[eschf].CanOpen);
  // Its issue lines are the compact status of its readiness, in order, each
  // with the whole reason of its step (the compact one is cut for the platform).
  std::vector<std::string> steps, wantSteps;
  // Both start at the "not found" value, so the ordering checks below fail if either line is
  // missing.
  size_t actions = lines.size(), progress = lines.size();
  for (size_t i = eschf + 1; i < fszn; ++i) {
    // A prepStep line that carries actions is the row of chips; one without them is an issue line.
    if (lines[i].Kind == "prepStep" && !lines[i].Actions.empty()) actions = i;
    else if (lines[i].Kind == "prepStep") steps.push_back(lines[i].Text + "/" + lines[i].Status);
    if (lines[i].Kind == "progress") progress = i;
  }
  const resources::PrepReport rep = resources::CheckReadinessForView("eschf", false);
  for (const auto& is : resources::CompactStatus(rep)) {
    // The compact detail may be cut, so the full text is taken from the step with the same ID. An
    // issue that is fine ends in "ok/ok"; one with no detail reads "Label · нужно/warn".
    std::string whole = is.Detail;
    for (const auto& st : rep.Steps)
      if (st.ID == is.ID && !is.Detail.empty()) whole = std::string(base::TrimSpace(st.Detail));
    wantSteps.push_back(is.Label + " · " + (is.OK ? "ok" : whole.empty() ? "нужно" : whole) + "/" +
                        (is.OK ? "ok" : "warn"));
  }
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(wantSteps.empty());
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const std::string& s) {
    return s == "Плагин · сначала установите Авест/warn";
  })) << "a reason longer than the platform's cut is shown whole";
  EXPECT_EQ(steps, wantSteps);
  ASSERT_LT(actions, progress);
  ASSERT_LT(progress, fszn);
  EXPECT_EQ(lines[progress].Progress, 50);
  EXPECT_EQ(lines[progress].Text, "Настройка: СОС…") << "the operation in the user's words";
  EXPECT_EQ(at("prepStep", "fszn"), lines.size()) << "a closed resource shows only its row";

  ui::PaintInput in;
  // Chips depend on the workplace lock, asked for during painting, and not on the progress set by
  // setWorkplaceBusy above.
  in.workplaceBusy = [] { return resources::WorkplaceLocked(); };
  ui::PaintOutput out;
  std::vector<std::string> ids;
  // Each pass starts from an empty output, so ids holds just the targets of the latest painting.
  auto paint = [&] {
    ui::testing::RecordingCanvas c;
    out = {};
    ui::paintStatusLines(&c, lines, 460, ui::kMeasureHeight, 0, true, in, out);
    ids.clear();
    for (const auto& h : out.actionRects) ids.push_back(h.id);
  };
  {
    // While the configuration holds the workplace, its chips take no clicks.
    auto held = resources::WorkplaceLease::TryTake();
    ASSERT_TRUE(held);
    paint();
    for (const auto& id : ids) EXPECT_FALSE(id.starts_with("prep-action:")) << id;
  }
  // The lease ended with its scope, so the same lines now give clickable chips.
  paint();
  // A missing id gives ids.size(), which equals n below. The checks against n prove presence, and
  // the chained comparisons carry that proof to their left sides.
  auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  const long n = static_cast<long>(ids.size());
  ASSERT_LT(pos("reboot-now"), n);
  EXPECT_LT(pos("reboot-later"), pos("reboot-now"));
  EXPECT_LT(pos("reboot-now"), pos("common-autoupdate"));
  EXPECT_LT(pos("common-autoupdate"), pos("resource-settings:eschf"));
  for (const char* chip : {"configure", "configure-browser", "configure-sos", "configure-crypto"})
    EXPECT_LT(pos(std::string("prep-action:eschf|") + chip), n) << chip << " (the lock is free: chips answer)";
  EXPECT_LT(pos("resource-settings:eschf"), pos("prep-action:eschf|configure"));
  EXPECT_LT(pos("prep-action:eschf|configure-crypto"), pos("resource-toggle:fszn"));
  for (const auto& w : want) EXPECT_LT(pos("resource-toggle:" + w.first), n) << w.first;
  EXPECT_EQ(pos("resource-open:eschf"), n) << "no open target while not ready";

  // Clicks land where they are drawn.
  const auto& now = out.actionRects[pos("reboot-now")].rect;
  // Clicks the middle of the button: edges at 10 and 50 would give 30.
  auto hit = ui::HitTest(out.blockRects, out.actionRects, (now.left + now.right) / 2, (now.top + now.bottom) / 2);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "reboot-now");
  // Ends the operation begun above, so its busy state isn't left behind for later tests.
  resources::setWorkplaceDone("configure", "ЭСЧФ: готово");
}

}  // namespace
}  // namespace orvid::agent::testing
