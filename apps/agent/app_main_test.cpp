/*
 * Runs the real RunEntry against scripted dependencies, so services, installers, locks and waits
 * are never touched. Each test sets the answers on a Fake, passes its Deps() to RunEntry with raw
 * arguments, then compares the exit code with what the Fake recorded. Flag parsing and argument
 * stripping are not faked, so the argument spellings in the cases matter. The tests follow the
 * order of RunEntry's decisions: a branch that returns early is proved by the absence of later
 * calls, such as an acquire count of zero.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "internal/base/text.h"

namespace orvid::agent {
namespace {

// Records what the entry point did, with scripted answers.
struct Fake {
  // Holds only the calls that push a name here. Questions such as isElevated or userQuitActive
  // leave no trace, and acquire, release and the 200 ms sleeps have their own counters.
  std::vector<std::string> calls;
  std::vector<std::string> printed;
  std::vector<std::string> alerts;
  std::vector<std::vector<std::string>> pending_writes;
  std::vector<std::string> taken_back;
  std::vector<std::string> agent_args;
  int acquire_calls = 0;
  int sleeps_200 = 0;
  int releases = 0;

  // The defaults describe an unelevated first instance with no quit marker and a free lock, so a
  // plain start goes straight through to the agent. Each test changes only the answers its branch
  // depends on.
  base::Status service = base::Ok();
  bool elevated = false;
  bool elevated_copy_started = false;
  base::Status install = base::Ok();
  // True means the installed copy has taken over and this process exits; false means this process
  // carries on as the agent; an error leads to an alert.
  base::Result<bool> handoff = false;
  bool user_quit = false;
  // The pair is {handled, silent}: handled ends the start, and silent suppresses the printed
  // message.
  std::pair<bool, bool> migrate{false, false};
  base::Status uninstall = base::Ok();
  bool machine_install = false;
  int lock_free_from = 1;  // the acquire call (1-based) that succeeds; 0: never
  std::vector<bool> alive;  // answers of ourAgentProcessAlive in turn (then false)

  // The callbacks capture this, so the Fake must outlive the StartupDeps it returns. Passing
  // f.Deps() directly to RunEntry satisfies that.
  StartupDeps Deps() {
    StartupDeps d;
    d.runService = [this] { calls.push_back("service"); return service; };
    d.isElevated = [this] { return elevated; };
    d.ensureElevated = [this](const std::vector<std::string>&) { calls.push_back("ensure-elevated"); return elevated_copy_started; };
    d.runInstall = [this](const std::string&) { calls.push_back("install"); return install; };
    d.finishInstallHandoff = [this] { calls.push_back("handoff"); return handoff; };
    d.userAlert = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "Orvid Agent");
      alerts.push_back(text);
    };
    // Resets the marker as well as recording the call, so a later userQuitActive sees the effect
    // of the clearing.
    d.clearUserQuit = [this] { calls.push_back("clear-quit"); user_quit = false; };
    d.userQuitActive = [this] { return user_quit; };
    d.preferStableMigrate = [this](const std::string&, const std::vector<std::string>&) { return migrate; };
    d.runUninstall = [this](bool wipe) {
      calls.push_back(wipe ? "uninstall-wipe" : "uninstall");
      return uninstall;
    };
    d.machineInstallPresent = [this] { return machine_install; };
    d.acquire = [this]() -> std::pair<std::function<void()>, bool> {
      ++acquire_calls;
      // With lock_free_from = 16, calls 1 to 15 fail and the 16th succeeds, which is the first try
      // after the normal retry loop.
      if (lock_free_from == 0 || acquire_calls < lock_free_from) return {{}, false};
      return {[this] { ++releases; }, true};
    };
    d.ourAgentProcessAlive = [this] {
      // Answers are used up one per question, so their order must follow the order in which
      // RunEntry asks. An exhausted list means no agent process is alive.
      if (alive.empty()) return false;
      bool a = alive.front();
      alive.erase(alive.begin());
      return a;
    };
    d.killOtherInstances = [this] { calls.push_back("kill-others"); };
    d.writePending = [this](const std::vector<std::string>& l) {
      pending_writes.push_back(l);
      // RunEntry keeps this return value and gives it to takeBackPending if it becomes the agent,
      // so returning the first entry lets a test match the two. An empty string would mean there
      // is nothing to take back.
      return l.empty() ? std::string() : l.front();
    };
    d.takeBackPending = [this](const std::string& w) { taken_back.push_back(w); };
    d.pingRunningStatusWindow = [this] { calls.push_back("ping"); return true; };
    d.sleep = [this](Duration t) {
      // Nothing really waits. The lock retry pause is counted, while the longer pauses are
      // recorded by length, as in "sleep-500" after the kill and "sleep-800" after the hand-over.
      if (t == std::chrono::milliseconds(200)) ++sleeps_200;
      else calls.push_back("sleep-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
    };
    d.print = [this](const std::string& line) { printed.push_back(line); };
    d.runAgent = [this](const std::vector<std::string>&, const std::vector<std::string>& cleaned) {
      calls.push_back("agent");
      agent_args = cleaned;
    };
    return d;
  }
  bool Called(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
};

using Args = std::vector<std::string>;

TEST(StartupModes, ServiceFlag) {
  Fake ok;
  // Mixed case here and surrounding spaces below: both spellings must still be recognised as the
  // service flag.
  EXPECT_EQ(RunEntry({"--Service"}, ok.Deps()), 0);
  EXPECT_TRUE(ok.Called("service"));
  EXPECT_FALSE(ok.Called("agent"));

  Fake bad;
  bad.service = base::Fail("not running as Windows service");
  EXPECT_EQ(RunEntry({" --service "}, bad.Deps()), 1);
  EXPECT_EQ(bad.printed, Args{"service: not running as Windows service"});

  Fake launch;  // --SERVICE-LAUNCH is a quiet start, not the service
  // The marker is set to show that a quiet start clears it instead of being refused.
  launch.user_quit = true;
  EXPECT_EQ(RunEntry({"--SERVICE-LAUNCH"}, launch.Deps()), 0);
  EXPECT_FALSE(launch.Called("service"));
  EXPECT_TRUE(launch.Called("clear-quit"));
  EXPECT_TRUE(launch.agent_args.empty());  // service flags are stripped
}

TEST(StartupModes, InstallFlag) {
  struct Case {
    const char* name;
    bool elevated, copy_started;
    base::Status install;
    base::Result<bool> handoff;
    int code;
    bool alert, agent;
  };
  // A failed hand-over still exits with 0, because the installation itself succeeded and only the
  // window restart did not. In the last row the hand-over answers false, so the start falls
  // through to the lock and runs the agent in this process.
  const std::vector<Case> cases = {
      {"elevated copy started", false, true, base::Ok(), false, 0, false, false},
      {"no elevation", false, false, base::Ok(), false, 1, false, false},
      {"install failed", true, false, base::Fail("boom"), false, 1, true, false},
      {"hand-over failed", true, false, base::Ok(), base::Fail("gone"), 0, true, false},
      {"installed copy runs", true, false, base::Ok(), true, 0, false, false},
      {"this is the installed copy", true, false, base::Ok(), false, 0, false, true},
  };
  for (const auto& c : cases) {
    Fake f;
    f.elevated = c.elevated;
    f.elevated_copy_started = c.copy_started;
    f.install = c.install;
    f.handoff = c.handoff;
    EXPECT_EQ(RunEntry({"--install"}, f.Deps()), c.code) << c.name;
    EXPECT_EQ(!f.alerts.empty(), c.alert) << c.name;
    EXPECT_EQ(f.Called("agent"), c.agent) << c.name;
  }
  // Missing rights are reported on the console, a failed installation through an alert; the table
  // above checks only whether an alert appeared, so the exact texts are compared here.
  Fake noelev;
  RunEntry({"--install"}, noelev.Deps());
  EXPECT_EQ(noelev.printed, Args{"Orvid Agent: нужны права администратора для установки"});
  Fake failed;
  failed.elevated = true;
  failed.install = base::Fail("boom");
  RunEntry({"--install"}, failed.Deps());
  EXPECT_EQ(failed.alerts, Args{"Установка не удалась:\n\nboom"});
}

TEST(StartupModes, UserQuitMarker) {
  struct Case {
    Args args;
    bool marker;
    bool refused;
    bool cleared;
  };
  // Only a link without a quiet flag can be refused. With --silent the quiet branch is taken
  // first, so the marker is cleared even though a link is present. In the last row there is no
  // marker: the link neither clears anything nor is stopped.
  const std::vector<Case> cases = {
      {{"orvid://connect/123"}, true, true, false},
      {{"orvid://show"}, true, true, false},
      {{"orvid://claim/abc"}, true, false, true},  // an obsolete claim link is no protocol argument
      {{}, true, false, true},                     // a plain start brings the agent back
      {{" --autostart "}, true, false, true},
      {{"--silent", "orvid://connect/1"}, true, false, true},
      {{"orvid://connect/123"}, false, false, false},
  };
  for (const auto& c : cases) {
    Fake f;
    f.user_quit = c.marker;
    EXPECT_EQ(RunEntry(c.args, f.Deps()), 0);
    std::string name = base::Join(c.args, ",");
    EXPECT_EQ(f.Called("agent"), !c.refused) << name;
    EXPECT_EQ(f.Called("clear-quit"), c.cleared) << name;
    if (c.refused) {
      EXPECT_EQ(f.printed, Args{"Orvid Agent: вы закрыли агент. Запустите его вручную из ярлыка или трея."}) << name;
    }
  }
}

TEST(StartupModes, StableHandOffAndUninstall) {
  Fake handled;
  // Handled but not silent. The message depends on the cleaned arguments: with a link it says the
  // command was passed on, without arguments that the agent is already running.
  handled.migrate = {true, false};
  EXPECT_EQ(RunEntry({"orvid://show"}, handled.Deps()), 0);
  EXPECT_EQ(handled.printed, Args{"Orvid Agent: команда передана запущенному экземпляру (иконка в трее)"});
  Fake plain;
  plain.migrate = {true, false};
  RunEntry({}, plain.Deps());
  EXPECT_EQ(plain.printed, Args{"Orvid Agent: уже работает — смотрите иконку в трее"});
  Fake silent;
  silent.migrate = {true, true};
  RunEntry({}, silent.Deps());
  EXPECT_TRUE(silent.printed.empty());
  // The hand-off to the stable copy comes before the instance lock, so the lock must not have been
  // tried.
  EXPECT_EQ(silent.acquire_calls, 0);

  for (const char* flag : {"--uninstall", "/uninstall", "-uninstall"}) {
    Fake f;
    EXPECT_EQ(RunEntry({flag}, f.Deps()), 0);
    EXPECT_TRUE(f.Called("uninstall")) << flag;
    EXPECT_EQ(f.printed, Args{"Orvid Agent удалён."});
    // Removal also returns before the lock, so it does not wait for a running agent to let go of
    // it.
    EXPECT_EQ(f.acquire_calls, 0);
  }
  {
    // A start from a downloaded file is not handed to the stable copy it removes.
    Fake f;
    // For any other start this answer would end RunEntry silently, so reaching the uninstaller
    // proves the question was skipped.
    f.migrate = {true, true};
    RunEntry({"--uninstall"}, f.Deps());
    EXPECT_TRUE(f.Called("uninstall"));
  }
  {
    // What could not be removed is said, and the exit code says it too.
    Fake f;
    f.elevated = true;
    f.uninstall = base::Fail("uninstall incomplete: program_files: access denied");
    EXPECT_EQ(RunEntry({"--uninstall"}, f.Deps()), 1);
    EXPECT_EQ(f.printed, Args{"Orvid Agent удалён не полностью: uninstall incomplete: program_files: access denied"});
  }
  {
    // Unelevated over a machine installation: the elevated copy does the work.
    Fake f;
    f.machine_install = true;
    // Exit code 0 here only says that the elevated copy was started; its own result is not known
    // to this process.
    f.elevated_copy_started = true;
    EXPECT_EQ(RunEntry({"--uninstall"}, f.Deps()), 0);
    EXPECT_TRUE(f.Called("ensure-elevated"));
    EXPECT_FALSE(f.Called("uninstall"));
    // Refused elevation: the per-user part still goes, the rest is reported.
    Fake refused;
    // elevated_copy_started stays false, which stands for a declined prompt, so RunEntry goes on
    // to the removal with the rights it has.
    refused.machine_install = true;
    refused.uninstall = base::Fail("uninstall incomplete: service: нужны права администратора");
    EXPECT_EQ(RunEntry({"--uninstall"}, refused.Deps()), 1);
    EXPECT_TRUE(refused.Called("uninstall"));
  }
  Fake upper;  // the uninstall test is exact
  RunEntry({"--UNINSTALL"}, upper.Deps());
  EXPECT_FALSE(upper.Called("uninstall"));
  EXPECT_TRUE(upper.Called("agent"));
}

TEST(StartupModes, SecondInstanceHandsOver) {
  struct Case {
    const char* name;
    Args args;
    std::vector<Args> writes;
    bool ping;
  };
  const std::vector<Case> cases = {
      {"plain start", {}, {{"orvid://show"}}, true},
      {"quiet start", {"--autostart"}, {{"--autostart"}}, false},
      {"quiet, service launch only", {"--service-launch"}, {}, false},
      {"connect link", {"orvid://connect/123456789"}, {{"orvid://connect/123456789"}}, false},
  };
  for (const auto& c : cases) {
    Fake f;
    f.lock_free_from = 0;
    // The first answer, after the retry loop, prevents the kill; the second, after the hand-over,
    // lets this process exit.
    f.alive = {true, true};
    EXPECT_EQ(RunEntry(c.args, f.Deps()), 0) << c.name;
    EXPECT_EQ(f.acquire_calls, 15) << c.name;
    // There is no pause after the last failed try, hence 14 sleeps for 15 tries.
    EXPECT_EQ(f.sleeps_200, 14) << c.name;
    EXPECT_EQ(f.pending_writes, c.writes) << c.name;
    EXPECT_EQ(f.Called("ping"), c.ping) << c.name;
    EXPECT_FALSE(f.Called("agent")) << c.name;
    EXPECT_FALSE(f.Called("kill-others")) << c.name;
  }
}

TEST(StartupModes, LockHolderGoneMidHandOver) {
  // The running agent vanished after this process wrote its link: it becomes
  // the agent and takes its own hand-over back.
  Fake f;
  // The 15 tries of the loop fail; the 16th is the one made after the 800 ms pause.
  f.lock_free_from = 16;
  // Alive when first asked, so nothing is killed and the link is written; gone when asked again,
  // so the lock is tried once more.
  f.alive = {true, false};
  EXPECT_EQ(RunEntry({"orvid://connect/42"}, f.Deps()), 0);
  EXPECT_TRUE(f.Called("sleep-800"));
  EXPECT_EQ(f.taken_back, Args{"orvid://connect/42"});
  EXPECT_TRUE(f.Called("agent"));
  // The lock is given back exactly once, after runAgent returns.
  EXPECT_EQ(f.releases, 1);

  Fake stuck;  // nobody alive, lock never free: kill, retry, then the alert
  stuck.lock_free_from = 0;
  EXPECT_EQ(RunEntry({}, stuck.Deps()), 0);
  EXPECT_TRUE(stuck.Called("kill-others"));
  EXPECT_TRUE(stuck.Called("sleep-500"));
  // 15 tries in the loop, one after the kill and one after the hand-over pause.
  EXPECT_EQ(stuck.acquire_calls, 17);
  ASSERT_EQ(stuck.alerts.size(), 1u);
  EXPECT_TRUE(stuck.alerts[0].starts_with("Не удалось запустить агент (блокировка экземпляра)."));
  EXPECT_FALSE(stuck.Called("agent"));

  Fake late;  // the lock frees up on the try after the kill
  // No agent is alive after the loop, so the kill comes first and the 16th try gets the lock. The
  // hand-over block is then skipped, which is why nothing was written.
  late.lock_free_from = 16;
  EXPECT_EQ(RunEntry({}, late.Deps()), 0);
  EXPECT_TRUE(late.Called("kill-others"));
  EXPECT_TRUE(late.Called("agent"));
  EXPECT_TRUE(late.pending_writes.empty());
}

TEST(StartupModes, FirstInstanceRunsAgentWithCleanedArgs) {
  Fake g;
  g.elevated = true;
  // The relaunch mark and the service flag are stripped, while the update flag and the unknown
  // argument stay, in order and with the spaces around x untouched.
  EXPECT_EQ(RunEntry({"--ORVID-ELEVATED-RELAUNCH", "--service-launch", " x ", "--orvid-apply-update"}, g.Deps()), 0);
  EXPECT_EQ(g.agent_args, (Args{" x ", "--orvid-apply-update"}));
  EXPECT_EQ(g.acquire_calls, 1);
  EXPECT_EQ(g.releases, 1);
}

}  // namespace
}  // namespace orvid::agent
