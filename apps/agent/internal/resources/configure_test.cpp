/*
 * Runs resource configuration, the workplace actions, the list updater search and the portal
 * launch against a made-up machine, and checks the exact texts the user would see. An accepted
 * operation works in the background under the workplace lock, so the tests start it, poll until
 * the lock is free, and only then read the progress rows or the last snapshot. The detectors, the
 * transport, the kit fetcher, the shell and the URL opener are process-wide hooks: the fixture
 * sets them before each test, and those that point into a test must be cleared before that test's
 * objects go away.
 */
#include "internal/resources/configure.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/base/signal.h"
#include "internal/base/try_go.h"
#include "internal/net/http.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/kit.h"
#include "internal/resources/launch.h"
#include "internal/resources/logs.h"
#include "internal/resources/sos.h"
#include "internal/resources/test_env.h"
#include "internal/sys/shell.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The detection result of a complete installation, with which the crypto step has nothing to
// install. Tests clear single flags from it to make one component missing.
AvestInfo FullAvest() {
  AvestInfo a;
  a.OK = a.HasCSP = a.HasPCM = a.HasPlugin = true;
  a.Detail = "AvCSP";
  a.CTAURL = "https://cc.example/avest";
  return a;
}

// The parts of a progress report that the tests compare. The defaulted equality lets a whole run
// be compared as one vector, and the printer below makes a mismatch readable.
struct Row {
  bool busy;
  std::string kit;
  int percent;
  std::string stage, message;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{" << r.busy << " " << r.kit << " " << r.percent << " " << r.stage << " " << r.message << "}";
}

// The configuration's world: the machine as the tests set it, the sites
// unreachable, the kit download and the shell recorded.
class Configure : public ::testing::Test {
 protected:
  // Every hook is set anew for each test, because they outlive the fixture object.
  void SetUp() override {
    browsertest::World::SetUser(true);
    // The detector reads avest at each call and under mu, since the configuration asks from its
    // own thread while the test may change the value between runs.
    testing::SetDetectors([this] {
      std::lock_guard lk(mu);
      return avest;
    }, nullptr);
    // Each list request fails at once, so the revocation-list step ends with an error text instead
    // of waiting for a network.
    testing::SetSOSTransport([](const net::Request&) -> base::Result<net::Response> { return base::Fail("refused"); });
    testing::ResetSOS();
    // A kit started less than ten minutes ago is not started again, so a cool-down left by an
    // earlier test would suppress the downloads expected here.
    testing::ResetKitCoolDown();
    sys::testing::InterceptShell(true);
    sys::testing::ClearShellCalls();
    // The fetcher notes the address and fails, so a test can count the download attempts while no
    // installer is ever reached.
    testing::SetKitFetcher([this](const std::string& url, const fs::path&, const DownloadProgressFn&) {
      std::lock_guard lk(mu);
      fetched.push_back(url);
      return base::Status(base::Fail("HTTP 404"));
    });
  }
  // The fetcher captures this and must be gone before the fixture is destroyed. Without an opener
  // OpenURL refuses again.
  void TearDown() override {
    testing::SetKitFetcher(nullptr);
    testing::SetSOSTransport(nullptr);
    testing::ResetSOS();
    sys::testing::InterceptShell(false);
    SetURLOpener(nullptr);
  }
  // Runs a configuration to its end and returns its progress rows.
  std::vector<Row> Run(const std::string& id, const std::string& mode) {
    std::vector<Row> rows;
    std::mutex rm;
    // The callback refers to rows and rm on this stack frame, which is why Run may not return
    // before the operation has ended.
    auto st = ConfigureResource(id, mode, [&](const InstallProgress& p) {
      std::lock_guard lk(rm);
      rows.push_back({p.Busy, p.Kit, p.Percent, p.Stage, p.Message});
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    // Waits at most 500 × 20 ms = 10 seconds. The poll relies on an accepted operation already
    // holding the lock when ConfigureResource returns; otherwise the loop could end before the
    // work began.
    for (int i = 0; i < 500 && WorkplaceLocked(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(WorkplaceLocked());
    std::lock_guard lk(rm);
    return rows;
  }
  testenv::World env;
  browsertest::World browser;
  std::mutex mu;
  AvestInfo avest = FullAvest();
  std::vector<std::string> fetched;
};

// The id with spaces and capitals and the alias "configure" also check that both arguments are
// normalized before use.
TEST_F(Configure, FullRunRowsInOrderWithoutKitWhenAvestIsComplete) {
  auto rows = Run(" ESCHF ", "configure");
  const std::string title = Get("eschf")->Title;
  ASSERT_EQ(rows.size(), 9u);
  // The closing row is compared apart from the others because its wording depends on what the
  // readiness check finds.
  std::vector<Row> head(rows.begin(), rows.end() - 1);
  // The text of the list step is taken from the run itself, so that the sequence can be compared
  // exactly; its beginning is checked separately below.
  const std::string sosMsg = rows[3].message;
  EXPECT_EQ(head, (std::vector<Row>{
                      {true, "configure", 5, "configure", "Настройка " + title + "…"},
                      {true, "configure", 50, "configure", "СОС…"},
                      {true, "configure-sos", 30, "sos", "Обновление СОС…"},
                      {false, "configure-sos", 100, "done", sosMsg},
                      {true, "configure", 75, "configure", "Браузер / IE mode…"},
                      {true, "configure-browser", 40, "browser", "IE mode + Trusted Sites…"},
                      {true, "configure-browser", 70, "browser", "Профиль браузера…"},
                      {false, "configure-browser", 100, "done", "Браузер настроен"},
                  }));
  // The list step says what the check found: here every site refused.
  EXPECT_TRUE(sosMsg.starts_with("СОС: проверка не удалась — ruc3.crl: недоступен (")) << sosMsg;
  const Row& last = rows.back();
  EXPECT_EQ(last.kit, "configure");
  EXPECT_EQ(last.stage, "done");
  EXPECT_TRUE(last.message.starts_with(title + ": ")) << last.message;
  // Either everything is ready, or the row names what is missing and ends with the reminder about
  // the signature carrier. Both are correct ends of a full run.
  if (!last.message.ends_with(": готово")) {
    EXPECT_NE(last.message.find(": частично — "), std::string::npos) << last.message;
    EXPECT_TRUE(last.message.ends_with(" · ЭЦП на носителе при входе")) << last.message;
  }
  EXPECT_TRUE(fetched.empty());  // nothing reinstalled
}

// Covers the three outcomes of the crypto step: nothing installed, one component missing, and
// everything present.
TEST_F(Configure, MissingCryptoInstallsTheKitOnceAndAFailedKitStopsTheRun) {
  avest = AvestInfo{};
  auto rows = Run("eschf", "full");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1].kit, "avtoken");  // the kit's own rows follow the first
  EXPECT_EQ(rows[1].stage, "download");
  const Row& last = rows.back();
  // The kit's download error becomes the closing row of the whole configuration, with the
  // percentage back at 0.
  EXPECT_EQ(last, (Row{false, "configure", 0, "error", "скачивание: HTTP 404"}));
  for (const auto& r : rows) EXPECT_NE(r.kit, "configure-sos") << r;  // stopped before the lists
  EXPECT_EQ(fetched, (std::vector<std::string>{KitDownloadURL("avtoken")}));

  // Plug-in present but manager missing: the kit is needed for eschf.
  avest = FullAvest();
  // OK stays true here, so the decision to install has to look at the single component and not
  // only at the overall flag.
  avest.HasPCM = false;
  fetched.clear();
  (void)Run("eschf", "crypto");
  // The download that failed above does not count for the cool-down, so this run tries again.
  EXPECT_EQ(fetched.size(), 1u);

  // Complete: the crypto mode reports it and installs nothing.
  avest = FullAvest();
  fetched.clear();
  // With nothing to do, the crypto mode sends a single finished row, without the opening row of a
  // full run.
  auto done = Run("eschf", "configure-crypto");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (Row{false, "configure", 100, "done", "Авест установлен — переустановка не нужна"}));
  EXPECT_TRUE(fetched.empty());
}

// Modes are trimmed, lower-cased and stripped of the "configure-" prefix; an empty one or a plain
// "configure" means full, and an unknown one such as "foo" comes back as it is.
TEST_F(Configure, ModesIdsAndTheBusyLock) {
  struct Case {
    const char* in;
    const char* out;
  } modes[] = {{"", "full"},          {" Configure ", "full"}, {"FULL", "full"}, {"configure-crypto", "crypto"},
               {"crypto", "crypto"},  {"configure-sos", "sos"}, {" Configure-Browser ", "browser"}, {"foo", "foo"}};
  for (const auto& m : modes) EXPECT_EQ(normalizeConfigureMode(m.in), m.out) << m.in;

  // A single-step mode reports only that step's rows: neither the opening nor the closing
  // "configure" row of a full run appears.
  auto browserOnly = Run("eschf", " Configure-BROWSER ");
  ASSERT_FALSE(browserOnly.empty());
  for (const auto& r : browserOnly) EXPECT_EQ(r.kit, "configure-browser") << r;

  // A catalog entry that is not connected yet, an unknown id and an empty one get the same
  // refusal, directly from the call and without any progress.
  for (const char* id : {"bgs", "xyz", ""}) {
    auto st = ConfigureResource(id, "full", nullptr);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().text(), "ресурс не найден или ещё не подключён");
  }
  // The test takes the lock itself and publishes a download's progress, standing in the place of a
  // running kit installation.
  ASSERT_TRUE(TryLockWorkplace());
  setWorkplaceBusy("avtoken", 40, "download", "Скачивание");
  auto busy = ConfigureResource(" MNS ", "full", nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "уже выполняется другая операция");
  auto apply = RunWorkplaceAction("eschf", "browser-apply", nullptr);
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().text(), "уже выполняется другая операция");
  // A refused request must leave the running operation's progress alone, or the status window
  // would show the wrong work.
  EXPECT_EQ(WorkplaceProgressSnapshot().Kit, "avtoken");  // untouched
  // The lock belongs to the process, not to the fixture; if it stayed taken, every later operation
  // would be refused as busy.
  UnlockWorkplace();
}

// A workplace operation whose task cannot start says so and leaves the lock
// free: no "accepted" for work that never began.
TEST_F(Configure, AnOperationThatCannotStartIsAnError) {
  // The task names must match those the operations give their threads, because the failure is
  // armed by name and for one start only.
  struct Case {
    const char* task;
    std::function<base::Status()> start;
  } cases[] = {
      {"configure eschf", [] { return ConfigureResource("eschf", "full", nullptr); }},
      {"browser apply eschf", [] { return RunWorkplaceAction("eschf", "browser-apply", nullptr); }},
      {"sos update", [] { return RunWorkplaceAction("eschf", "sos-update", nullptr); }},
      {"avest kit avtoken", [] { return RunWorkplaceAction("", "crypto-avtoken", nullptr); }},
  };
  for (const auto& c : cases) {
    base::testing::FailThreadStarts(c.task, 1);
    auto st = c.start();
    ASSERT_FALSE(st) << c.task;
    EXPECT_TRUE(st.error().text().starts_with("операция не запущена: ")) << st.error().text();
    // The lock is taken before the thread is started, so the failure path has to give it back.
    EXPECT_FALSE(WorkplaceLocked()) << c.task;
  }
}

// The opener records each address and refuses those ending in "/refused", so both outcomes go
// through one hook.
TEST_F(Configure, ActionTable) {
  std::vector<std::string> opened;
  SetURLOpener([&](const std::string& u) -> base::Status {
    opened.push_back(u);
    return u.ends_with("/refused") ? base::Fail("start rundll32: access denied") : base::Ok();
  });
  // Unknown: refused, and the readiness cache still dropped.
  auto unknown = RunWorkplaceAction("eschf", " Nope ", nullptr);
  // The message quotes the action as it was normalized: " Nope " becomes "nope".
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "неизвестное действие: nope");

  ASSERT_TRUE(RunWorkplaceAction("", "crypto-avbign", nullptr));
  for (int i = 0; i < 500 && WorkplaceLocked(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetched, (std::vector<std::string>{KitDownloadURL("avbign")}));
  // The snapshot keeps the last operation's action after the lock is released, which lets the
  // window tell which button the result belongs to.
  EXPECT_EQ(WorkplaceProgressSnapshot().Action, "crypto-avbign");

  ASSERT_TRUE(RunWorkplaceAction("eschf", "manual-open", nullptr));
  ASSERT_TRUE(RunWorkplaceAction("bgs", "manual-open", nullptr));
  // The manual is opened within the call itself, so the addresses are there without waiting for
  // the lock. The second resource has no manual of its own and gets the default page.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], Get("eschf")->ManualURL);
  EXPECT_EQ(opened[1], defaultManualURL());
  EXPECT_TRUE(defaultManualURL().starts_with("http://") && defaultManualURL().ends_with("/mainPage/manual/"));
  // The address with '&' goes whole to the opener; nothing runs a command interpreter.
  ASSERT_TRUE(OpenURL("http://a.example/x?a=1&calc"));
  EXPECT_EQ(opened.back(), "http://a.example/x?a=1&calc");
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
  EXPECT_EQ(OpenURL("").error().text(), "empty url");
  // A browser that did not start is reported, not taken for opened.
  auto refused = OpenURL("http://a.example/refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "start rundll32: access denied");
  // ... and is the action's error, not a success.
  SetURLOpener([](const std::string&) -> base::Status { return base::Fail("rundll32: access denied"); });
  auto manual = RunWorkplaceAction("eschf", "manual-open", nullptr);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().text(), "rundll32: access denied");

  ASSERT_TRUE(RunWorkplaceAction(" ESCHF ", " BROWSER-APPLY ", nullptr));
  for (int i = 0; i < 500 && WorkplaceLocked(); ++i) std::this_thread::sleep_for(20ms);
  auto p = WorkplaceProgressSnapshot();
  EXPECT_EQ(p.Kit, "browser-apply");
  EXPECT_EQ(p.Stage, "done");
  EXPECT_EQ(p.Message, "Настройки браузера применены");

  // The action is accepted although no updater exists on this machine; the search runs in the
  // background, so its failure arrives as a progress row and not as the returned status.
  ASSERT_TRUE(RunWorkplaceAction("eschf", "sos-update", nullptr));
  for (int i = 0; i < 500 && WorkplaceLocked(); ++i) std::this_thread::sleep_for(20ms);
  p = WorkplaceProgressSnapshot();
  EXPECT_EQ(p.Kit, "sos-update");
  EXPECT_EQ(p.Stage, "error");
  EXPECT_EQ(p.Message, "get_crl не найден — откройте AvPCM: Сервис → Обновление СОС");
}

// The marker must stand as a word of its own: "my-sos.exe" and "sos_tool.lnk" match because '-'
// and '_' end a word, while "насос.lnk" and "ProSOSoft.exe" only contain the letters. "СОС.txt"
// has the word but is nothing that can be started.
TEST(SOSUpdater, NamesAndSearchOrder) {
  struct Case {
    const char* name;
    bool taken;
  } names[] = {{"Обновить СОС.lnk", true},  {"СОС.txt", false},       {"скачать_crl.bat", true},
               {"get_crl.exe", true},       {"SOS update.cmd", true},  {"насос.lnk", false},
               {"ProSOSoft.exe", false},    {"dossier.lnk", false},    {"my-sos.exe", true},
               {"sos_tool.lnk", true}};
  for (const auto& c : names) EXPECT_EQ(sosUpdaterName(c.name), c.taken) << c.name;

  testenv::World w;
  browsertest::World::SetUser(false);
  // Both profile variables point into the temporary world, so that the desktops of the real
  // machine are not searched.
  orvid::testing::ScopedEnv up("USERPROFILE", base::PathU8(w.root() / "user"));
  orvid::testing::ScopedEnv pub("PUBLIC", base::PathU8(w.root() / "public"));
  EXPECT_EQ(findSOSUpdater().error().text(), "get_crl не найден");
  auto deep = w.Put(w.pf() / "Avest", "tools/bin/get_crl.exe");
  EXPECT_EQ(findSOSUpdater().value(), base::PathU8(deep));
  // A desktop entry wins over the program folder, and the OneDrive desktop is searched too. The
  // text file put on the plain desktop next must not be taken.
  auto od = w.Put(w.root() / "user" / "OneDrive" / "Desktop", "Обновить СОС.lnk");
  w.Put(w.root() / "user" / "Desktop", "СОС.txt");
  EXPECT_EQ(findSOSUpdater().value(), base::PathU8(od));
  // An elevated agent leaves the user's desktop and program folder alone.
  browsertest::World::SetUser(true);
  EXPECT_EQ(findSOSUpdater().value(), base::PathU8(deep));
  fs::remove(deep);
  // The per-user program folder is skipped while elevated, so with the machine-wide copy removed
  // nothing is left to find.
  auto mine = w.Put(w.root() / "local" / "Avest", "get_crl.bat");
  EXPECT_EQ(findSOSUpdater().error().text(), "get_crl не найден");
  browsertest::World::SetUser(false);
  fs::remove(od);
  // Without elevation and with the desktop entry removed, the same per-user file is found.
  EXPECT_EQ(findSOSUpdater().value(), base::PathU8(mine));
  sys::testing::OverrideToken(std::nullopt, std::nullopt);
}

// A resource not yet available and an unknown id both fail before any log is opened, hence the
// empty list of log ids.
TEST(Launch, StubsUnknownIdsAndMissingEdge) {
  testenv::World w;
  auto stub = Launch("bgs");
  EXPECT_EQ(stub.id, "bgs");
  ASSERT_TRUE(stub.err);
  EXPECT_EQ(stub.err->text(), "БГС: ресурс скоро будет доступен");
  auto unknown = Launch(" xyz");
  ASSERT_TRUE(unknown.err);
  // The unknown id is quoted as it was given, with its leading space.
  EXPECT_EQ(unknown.err->text(), "неизвестный ресурс:  xyz");
  EXPECT_TRUE(ListResourceLogIDs().empty());

  // An empty PATH hides only one of the places where Edge is looked for. The fixed folders and the
  // registry still count, so the check is skipped where a browser is installed.
  orvid::testing::ScopedEnv path("PATH", base::PathU8(w.root() / "empty"));
  auto noEdge = Launch("eschf");
  if (noEdge.err && noEdge.help == edgeDownloadURL()) {
    EXPECT_EQ(noEdge.err->text(), Get("eschf")->Title + ": Microsoft Edge не найден — установите Edge");
    EXPECT_FALSE(noEdge.opened);
    auto log = ReadResourceLog("eschf", 0);
    ASSERT_TRUE(log);
    EXPECT_NE(log->text.find("ERROR edge: "), std::string::npos) << log->text;
  } else {
    GTEST_SKIP() << "a browser is installed on this machine";
  }
}

}  // namespace
}  // namespace orvid::resources
