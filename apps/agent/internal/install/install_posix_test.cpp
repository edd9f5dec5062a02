#include <algorithm>
#include <thread>

#include "internal/install/install_test_fixture.h"
#include "internal/base/text.h"
#include "internal/protocol/pending.h"
#include "internal/sys/file_version.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/registry.h"
#include "orvid_build_config.h"
#include "testing/log_capture.h"

namespace orvid::install {

namespace fs = std::filesystem;
using orvid::testing::ReadAll;
using orvid::testing::WriteAll;

namespace {
std::string Self() { return base::PathU8(*ExePath()); }

// The seams in force with the running file's name re-pointed once it was
// checked: a copy by that name gets the user's own file, not the bytes the
// check held.
Seams NameOfSelfLeadsToTheUsersOwn(std::vector<std::string>& steps) {
  Seams s = seams();
  s.copy = [&steps, self = Self()](const fs::path& from, const fs::path& to) -> base::Status {
    steps.push_back("copy " + base::PathU8(from.filename()));
    WriteAll(to, base::PathU8(from) == self ? std::string("MZ the user's own") : ReadAll(from));
    return base::Ok();
  };
  return s;
}
}  // namespace

TEST_F(InstallTest, ProcessMatching) {
  const std::string stable = base::PathU8(StableExePath());
  const std::string pfexe = base::PathU8(ProgramFilesExePath());
  auto P = [](int pid, std::string image, std::optional<std::string> cl) {
    sys::ProcessInfo p;
    p.pid = pid;
    p.image_path = std::move(image);
    p.command_line = std::move(cl);
    return p;
  };
  servicePid = 40;
  processes = {
      P(sys::CurrentPid(), Self(), "self"),
      P(10, pfexe, "\"" + pfexe + "\" --service"),                      // the watchdog, by its command line
      P(40, pfexe, std::nullopt),                                       // the watchdog, by the manager's PID
      P(11, pfexe, "\"" + pfexe + "\" --autostart --service-launch"),  // a UI agent the service started
      P(12, stable + ".new", "x"),                                      // a staged update
      P(13, base::PathU8(pf / "ORVID" / "." / "Orvid-Agent.EXE"), ""),  // case and separators differ
      P(14, pfexe, std::nullopt),                                       // cannot be told apart: left alone
      P(15, "/usr/bin/other", "--service-launch"),
  };
  auto killed = KillOtherInstances();
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 3);
  EXPECT_EQ(terminated, (std::vector<int>{11, 12, 13}));

  // Alive: the UI agent counts, the watchdog and the staged update do not;
  // an unreadable command line counts.
  processes = {P(10, pfexe, "--service"), P(40, pfexe, std::nullopt), P(12, stable + ".new", "x")};
  EXPECT_FALSE(OurAgentProcessAlive());
  processes.push_back(P(11, pfexe, "--SERVICE --Service-Launch"));
  EXPECT_TRUE(OurAgentProcessAlive());
  processes = {P(14, stable, std::nullopt)};
  EXPECT_TRUE(OurAgentProcessAlive());

  processes = {};
  bool slept = false;
  {
    Seams s = seams();
    s.sleep = [&](std::chrono::milliseconds) { slept = true; };
    testing::ScopedSeams inner(std::move(s));
    EXPECT_EQ(KillOtherInstances().value_or(-1), 0);
  }
  EXPECT_FALSE(slept);
}

TEST_F(InstallTest, DeployLockAge) {
  fs::path lock = DeployLockPath();
  File(lock, 1);
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(lock, now - std::chrono::minutes(15) + std::chrono::seconds(2));
  EXPECT_TRUE(DeployLockActive());
  fs::last_write_time(lock, now - std::chrono::minutes(15) - std::chrono::seconds(2));
  EXPECT_FALSE(DeployLockActive());
  EXPECT_FALSE(fs::exists(lock));  // a stale lock is deleted
}

TEST_F(InstallTest, HealPicksTheLargestGoodBackupInOrder) {
  const fs::path stable = StableExePath();
  const std::size_t good = kMinStableSize;
  File(stable, 100);
  File(WithSuffix(stable, ".old"), good);
  File(WithSuffix(stable, ".broken"), good);
  File(WithSuffix(stable, ".migrate"), good);
  File(local / "Orvid" / "orvid-agent-2.exe", good - 1);  // under the floor: never
  WriteAll(WithSuffix(stable, ".old"), std::string(good, 'o'));
  ASSERT_TRUE(TryHealCorruptStable());
  EXPECT_EQ(ReadAll(stable).substr(0, 1), "o");
  EXPECT_EQ(fs::file_size(WithSuffix(stable, ".corrupt")), 100u);
  EXPECT_FALSE(TryHealCorruptStable());  // healthy now

  // No qualifying backup: nothing changes.
  fs::remove(WithSuffix(stable, ".old"));
  fs::remove(WithSuffix(stable, ".broken"));
  fs::remove(WithSuffix(stable, ".migrate"));
  File(stable, 10);
  EXPECT_FALSE(TryHealCorruptStable());
  EXPECT_EQ(fs::file_size(stable), 10u);
}

// The hand-off starts real children: a copy that stays up is "sleep", one
// that does not is "true"; the seam records what it was asked to start.
class HandOffTest : public InstallTest {
 protected:
  std::vector<std::string> started;
  std::vector<bool> staysUp;  // per start, in turn (default: stays up)
  std::vector<sys::Process> keep;
  std::unique_ptr<testing::ScopedSeams> inner;

  std::vector<std::string> shellStarted;
  std::optional<bool> desktopIsUs = true;  // the session's user is this process's
  std::optional<base::Error> shellError;

  void SetUp() override {
    InstallTest::SetUp();
    elevated = false;  // the user's own start unless a test says otherwise
    Seams s = seams();
    s.desktopUserIsUs = [this] { return desktopIsUs; };
    s.startAsShellUser = [this](const sys::Command& c) -> base::Status {
      shellStarted.push_back(base::PathU8(fs::path(c.program).filename()));
      if (shellError) return std::unexpected(*shellError);
      processes.push_back({.pid = 4242, .image_path = c.program, .command_line = "\"" + c.program + "\""});
      return base::Ok();
    };
    s.start = [this](const sys::Command& c) -> base::Result<sys::Process> {
      std::string line = base::PathU8(fs::path(c.program).filename());
      for (const auto& a : c.args) line += " " + a;
      started.push_back(line);
      bool up = staysUp.empty() ? true : staysUp.front();
      if (!staysUp.empty()) staysUp.erase(staysUp.begin());
      sys::Command real{.program = up ? "/bin/sleep" : "/bin/true", .args = up ? std::vector<std::string>{"5"}
                                                                             : std::vector<std::string>{}};
      return sys::Start(real);
    };
    inner = std::make_unique<testing::ScopedSeams>(std::move(s));
  }
  void TearDown() override {
    inner.reset();
    InstallTest::TearDown();
  }
};

TEST_F(HandOffTest, FirstStartRefreshesAndStartsTheStableCopy) {
  auto r = PreferStableMigrate("0.8.87", {"orvid://show"});
  EXPECT_EQ(r, (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(started, (std::vector<std::string>{"orvid-agent.exe orvid://show"}));
  EXPECT_EQ(fs::file_size(StableExePath()), fs::file_size(*ExePath()));
  EXPECT_EQ(ReadVersionMarker(), "0.8.87");
  EXPECT_FALSE(fs::exists(WithSuffix(StableExePath(), ".migrate")));
}

// Elevated and not installed: the copy in the user's own folder is started
// with the shell's token when the session is this user's, never with this
// process's. Elevated as another user than the session's, or where the
// session's user cannot be told, this process says why and ends, with
// nothing started or copied; the same with a Program Files copy installed.
// The shell window decides nothing: a user who ended his own shell is still
// the desktop's user.
TEST_F(HandOffTest, ElevatedStartsTheStableCopyOnlyWithTheShellsToken) {
  elevated = true;
  struct Case {
    const char* name;
    std::optional<bool> desktopIsUs;
    bool shellFails;  // no shell window, or its token refused
    bool programFiles;
    std::pair<bool, bool> want;
    std::size_t shellStarts, ownStarts;
    bool ends;  // told why, nothing of the copy made
  } cases[] = {
      {"this user's desktop", true, false, false, {true, false}, 1, 0, false},
      {"this user's desktop, no shell token to be had", true, true, false, {false, false}, 1, 0, false},
      {"another user's desktop", false, false, false, {true, true}, 0, 0, true},
      {"another user's desktop, installed", false, false, true, {true, true}, 0, 0, true},
      {"no shell at all", false, true, false, {true, true}, 0, 0, true},
      {"the session's user cannot be told", std::nullopt, true, false, {true, true}, 0, 0, true},
      {"the session's user cannot be told, installed", std::nullopt, true, true, {true, true}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StableInstallDir());
    fs::remove(ProgramFilesExePath());
    if (c.programFiles) File(ProgramFilesExePath(), kMinStableSize + 1);
    desktopIsUs = c.desktopIsUs;
    shellError = c.shellFails ? std::optional<base::Error>(base::Error("shell window: none")) : std::nullopt;
    shellStarted.clear();
    started.clear();
    processes.clear();
    steps.clear();
    EXPECT_EQ(PreferStableMigrate("0.8.87", {"orvid://show"}), c.want);
    EXPECT_EQ(started.size(), c.ownStarts) << "started with the elevated token";
    EXPECT_EQ(shellStarted.size(), c.shellStarts);
    EXPECT_NE(fs::exists(StableExePath()), c.ends);
    EXPECT_FALSE(fs::exists(WithSuffix(StableExePath(), ".broken")));
    EXPECT_EQ(Saw("alert Агент запущен с правами администратора другой учётной записи"), c.ends);
    EXPECT_EQ(Saw("alert"), c.ends);
    if (!c.ends) {
      EXPECT_EQ(ReadVersionMarker(), "0.8.87");
    }
  }
}

// Elevated, the running file may be the desktop user's, renamed away and
// replaced by their own under its name: the stable copy gets the bytes that
// passed the check, or no refresh at all. The user's own start copies as
// before.
TEST_F(HandOffTest, ElevatedRefreshCopiesOnlyTheCheckedBytes) {
  const std::string self = Self();
  testing::ScopedSeams inner(NameOfSelfLeadsToTheUsersOwn(steps));
  struct Case {
    const char* name;
    bool elevated;
    std::optional<base::Error> signature;
    bool checked;  // the stable copy holds the checked bytes
  } cases[] = {
      {"elevated", true, std::nullopt, true},
      {"elevated, the file fails its check", true, base::Error("not signed"), false},
      {"the user's own start", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StableInstallDir());
    steps.clear();
    elevated = c.elevated;
    signatureError = c.signature;
    (void)PreferStableMigrate("0.8.87", {});
    EXPECT_EQ(fs::exists(StableExePath()) && sys::Sha256Hex(ReadAll(StableExePath())) == sys::Sha256Hex(ReadAll(self)),
              c.checked);
    EXPECT_EQ(Saw("copy " + base::PathU8(fs::path(self).filename())), !c.elevated);
  }
}

TEST_F(HandOffTest, NewerStableCopyIsKeptAndStarted) {
  File(StableExePath(), kMinStableSize + 10);
  WriteVersionMarker("0.8.90");
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(fs::file_size(StableExePath()), kMinStableSize + 10);  // not replaced by the older file
  EXPECT_EQ(ReadVersionMarker(), "0.8.90");
}

TEST_F(HandOffTest, SameVersionRefreshOnlyBeyondTheBuildDifference) {
  const std::uint64_t own = fs::file_size(*ExePath());
  for (std::uint64_t diff : {kBuildSizeDifference, kBuildSizeDifference + 1}) {
    File(StableExePath(), own - diff);
    WriteVersionMarker("0.8.87");
    (void)PreferStableMigrate("0.8.87", {});
    EXPECT_EQ(fs::file_size(StableExePath()) == own, diff > kBuildSizeDifference) << diff;
  }
}

TEST_F(HandOffTest, ACopyThatDiesIsSetAsideReinstalledAndReported) {
  File(StableExePath(), kMinStableSize + 1);
  WriteVersionMarker("0.8.90");
  staysUp = {false, false};
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{false, false}));
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(fs::exists(WithSuffix(StableExePath(), ".broken")));
  EXPECT_EQ(fs::file_size(StableExePath()), fs::file_size(*ExePath()));  // reinstalled from this file
  EXPECT_TRUE(Saw("alert Не удалось запустить установленную копию"));
}

TEST_F(HandOffTest, RunningInstanceGetsTheArgumentsOrAShow) {
  File(StableExePath(), kMinStableSize + 1);
  WriteVersionMarker("0.8.90");
  sys::ProcessInfo ui;
  ui.pid = 77;
  ui.image_path = base::PathU8(StableExePath());
  ui.command_line = "orvid-agent.exe";
  processes = {ui};
  Seams s = seams();
  s.instanceRunning = [] { return true; };
  testing::ScopedSeams running(std::move(s));
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(protocol::ReadAndClearPending(), "orvid://show");
  EXPECT_TRUE(started.empty());
  // Lock held but no agent alive: stale processes go and the copy starts.
  processes = {};
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(HandOffTest, NoLocalAppDataOrADeployLockStartsNothing) {
  {
    orvid::testing::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{false, false}));
  }
  File(DeployLockPath(), 1);
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{true, true}));
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(fs::exists(StableExePath()));  // refreshed all the same
}

TEST_F(HandOffTest, ProgramFilesCopyTakesOverUnlessNewerOrElevated) {
  File(ProgramFilesExePath(), 10);
  WriteAll(pf / "Orvid" / "agent.version", "0.8.87\n");
  elevated = false;
  EXPECT_EQ(PreferStableMigrate("0.8.87", {"x"}), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(started, (std::vector<std::string>{"orvid-agent.exe x"}));
  started.clear();
  EXPECT_EQ(PreferStableMigrate("0.8.88", {}), (std::pair<bool, bool>{false, false}));  // this one is newer
  elevated = true;
  EXPECT_EQ(PreferStableMigrate("0.8.87", {}), (std::pair<bool, bool>{false, false}));
  EXPECT_TRUE(started.empty());
  elevated = false;
  staysUp = {false};
  EXPECT_EQ(PreferStableMigrate("0.8.80", {}), (std::pair<bool, bool>{false, false}));
  EXPECT_TRUE(Saw("alert Установленный агент в Program Files не"));
}

TEST_F(InstallTest, InstallRunsItsStepsInOrder) {
  svcInstalled = svcRunning = true;  // a reinstall over a running service
  File(StableExePath(), 10);
  WriteAll(legacyMarkerPath(), R"({"exe_path":"old"})");
  ASSERT_TRUE(RunInstall("0.8.87"));
  const std::vector<std::string> order = {"svc-stop", "rename orvid-agent.exe.install orvid-agent.exe",
                                          "run powershell", "svc-install orvid-agent.exe",
                                          "run schtasks /Create /TN OrvidAgent /XML", "policies", "svc-start"};
  int last = -1;
  for (const auto& step : order) {
    int at = At(step);
    EXPECT_GT(at, last) << step;
    last = at;
  }
  // The logon task is replaced in place, never deleted first: a start that
  // registers it at the same moment would otherwise leave a gap without it.
  EXPECT_FALSE(Saw("run schtasks /Delete"));
  EXPECT_EQ(fs::file_size(ProgramFilesExePath()), fs::file_size(*ExePath()));
  EXPECT_FALSE(fs::exists(StableExePath()));  // the stable copy goes; its marker is written anew
  EXPECT_EQ(ReadVersionMarker(), "0.8.87");
  EXPECT_EQ(ReadAll(pf / "Orvid" / "agent.version"), "0.8.87\n");
  auto m = ReadMarker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ExePath, base::PathU8(ProgramFilesExePath()));
  EXPECT_TRUE(m->Autostart && m->ProgramFiles && m->Service);
  namespace reg = sys::registry;
  const reg::Key arp{reg::Hive::LocalMachine, kARPKey};
  EXPECT_EQ(reg::GetString(arp, "UninstallString").value_or(""),
            "\"" + base::PathU8(ProgramFilesExePath()) + "\" --uninstall");
  EXPECT_EQ(reg::GetString(arp, "Publisher").value_or(""), std::string("Orvid (") + build::kPublicHost + ")");
  EXPECT_EQ(reg::GetDWord(arp, "EstimatedSize").value_or(0), 80000u);
  EXPECT_EQ(reg::GetString(arp, "InstallLocation").value_or(""), base::PathU8(pf / "Orvid"));
}

TEST_F(InstallTest, InstallFaults) {
  // The staged copy cannot be renamed into place: it is copied over instead.
  failRenameTo = 2;  // 1: the old copy aside, 2: the staged one into place
  ASSERT_TRUE(RunInstall("0.8.87"));
  EXPECT_FALSE(fs::exists(WithSuffix(ProgramFilesExePath(), ".install")));
  EXPECT_EQ(fs::file_size(ProgramFilesExePath()), fs::file_size(*ExePath()));

  // The task definition is refused: the command-line form with highest rights.
  steps.clear();
  exitCodes["schtasks"] = 1;
  EXPECT_FALSE(RegisterAutostartTask(ProgramFilesExePath()));
  EXPECT_TRUE(Saw("run schtasks /Create /TN OrvidAgent /TR \"" + base::PathU8(ProgramFilesExePath()) +
                  "\" --autostart /SC ONLOGON /RL HIGHEST /F"));
  // The definition schtasks read was written new in the administrators'
  // folder, and is gone after either outcome.
  EXPECT_TRUE(Saw("run schtasks /Create /TN OrvidAgent /XML " + base::PathU8(adminDir / "orvid-agent-task-")));
  EXPECT_TRUE(fs::is_empty(adminDir));
  EXPECT_FALSE(fs::exists(temp / "orvid-agent-task.xml"));
  // One left by a registration ended half-way goes with the next; one that
  // another registration may be reading now stays.
  const fs::path left = adminDir / "orvid-agent-task-left.xml", young = adminDir / "orvid-agent-task-young.xml";
  orvid::testing::WriteAll(left, "old");
  orvid::testing::WriteAll(young, "new");
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  EXPECT_FALSE(RegisterAutostartTask(ProgramFilesExePath()));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(young));
  fs::remove(young);

  // The service cannot be registered: named, and nothing after it happens.
  steps.clear();
  exitCodes.clear();
  fs::remove(MarkerPath());
  sys::registry::DeleteTree({sys::registry::Hive::LocalMachine, kARPKey}).value();
  svcInstallError = base::Error("SCM connect: access denied (нужен admin)");
  auto st = RunInstall("0.8.87");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Windows-служба: SCM connect: access denied (нужен admin)");
  EXPECT_FALSE(ARPRegistered());
  EXPECT_FALSE(fs::exists(MarkerPath()));
  EXPECT_FALSE(Saw("svc-start"));
}

// What enters Program Files for the service to run is checked first: the
// pinned signature and the agent's own version, or nothing is copied.
TEST_F(InstallTest, InstallCopiesOnlyAVerifiedSource) {
  struct Case {
    const char* name;
    std::optional<base::Error> signature;
    std::string version;
    std::string error;
  } cases[] = {
      {"unsigned", base::Error("not signed"), "0.8.87", "проверка файла установки: signature of "},
      {"older release", std::nullopt, "0.8.80", "проверка файла установки: version of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    signatureError = c.signature;
    exeVersion = c.version;
    auto st = RunInstall("0.8.87");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
    EXPECT_FALSE(fs::exists(ProgramFilesExePath()));
    EXPECT_FALSE(Saw("svc-install"));
  }
  signatureError.reset();
  exeVersion = "0.8.87";
  steps.clear();
  ASSERT_TRUE(RunInstall("0.8.87"));
  EXPECT_LT(At("verify " + base::PathU8(fs::path(Self()).filename())), At("rename orvid-agent.exe.install"));
}

// The name of the running file may lead elsewhere once it was checked (a
// junction re-pointed by the user): reading it again gives the user's own
// file. What lands in Program Files is what was checked, and the staged copy
// that fails its check where it landed is never put in place or registered.
TEST_F(InstallTest, InstallWritesTheCheckedBytesAndChecksThemWhereTheyLand) {
  const std::string self = Self();
  testing::ScopedSeams inner(NameOfSelfLeadsToTheUsersOwn(steps));
  ASSERT_TRUE(RunInstall("0.8.87"));
  EXPECT_EQ(sys::Sha256Hex(ReadAll(ProgramFilesExePath())), sys::Sha256Hex(ReadAll(self)));
  EXPECT_LT(At("verify orvid-agent.exe.install"), At("rename orvid-agent.exe.install orvid-agent.exe"));
  EXPECT_LT(At("rename orvid-agent.exe.install orvid-agent.exe"), At("svc-install"));

  steps.clear();
  fs::remove(ProgramFilesExePath());
  svcInstalled = svcRunning = false;
  refuseCheckOf = ".install";
  auto st = RunInstall("0.8.87");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("проверка файла установки: check of orvid-agent.exe.install: ", 0), 0u)
      << st.error().text();
  EXPECT_FALSE(fs::exists(ProgramFilesExePath()));
  EXPECT_FALSE(fs::exists(WithSuffix(ProgramFilesExePath(), ".install")));
  EXPECT_FALSE(Saw("rename orvid-agent.exe.install"));
  EXPECT_FALSE(Saw("svc-install"));
}

// Without elevation the service, task, entry and Program Files folder stay;
// the wipe then keeps the binding and the remote-desktop copy, since the
// service brings the agent back. A link inside a wiped folder is dropped,
// never followed.
TEST_F(InstallTest, WipeOnlyAfterTheMachineInstallationIsGone) {
  ASSERT_TRUE(RunInstall("0.8.87"));
  File(roaming / "Orvid" / "agent.json", 10);
  File(local / "Orvid" / "rd" / "x", 10);
  File(tmp / "users-own" / "precious.txt", 10);
  fs::create_directory_symlink(tmp / "users-own", roaming / "Orvid" / "link");
  elevated = false;
  UninstallReport r = RunUninstallReport(true);
  EXPECT_FALSE(r.ok());
  auto data = std::find_if(r.steps.begin(), r.steps.end(), [](const auto& s) { return s.name == "user_data"; });
  ASSERT_NE(data, r.steps.end());
  EXPECT_FALSE(data->ok);
  EXPECT_EQ(data->error.rfind("kept: the machine installation is not removed (service", 0), 0u) << data->error;
  // The user is told in their own words what stayed, why, and what to do.
  EXPECT_EQ(r.userText(),
            "Orvid Agent удалён не полностью. Без прав администратора не удалены: служба, запись в списке "
            "установленных программ, папка в Program Files. Данные агента (привязка к платформе и Orvid RD) "
            "сохранены: пока служба остаётся, она снова запускает агент. Чтобы удалить агент полностью, запустите "
            "удаление от имени администратора.");
  EXPECT_TRUE(fs::exists(roaming / "Orvid" / "agent.json"));
  EXPECT_TRUE(fs::exists(local / "Orvid" / "rd" / "x"));

  elevated = true;
  r = RunUninstallReport(true);
  EXPECT_TRUE(r.ok()) << r.failureText();
  EXPECT_FALSE(fs::exists(roaming / "Orvid"));
  EXPECT_FALSE(fs::exists(local / "Orvid"));
  EXPECT_TRUE(fs::exists(tmp / "users-own" / "precious.txt"));
}

// After an elevated install the UI is started with the shell's token (the
// user at the desktop), never with this process's own; without a shell the
// running service starts it, and this process starts nothing.
TEST_F(InstallTest, HandOverNeverStartsTheUIWithTheInstallersToken) {
  ASSERT_TRUE(RunInstall("0.8.87"));
  const std::string pf_exe = base::PathU8(ProgramFilesExePath());
  std::vector<std::string> own, shell;
  std::optional<base::Error> shellError;
  int sleeps = 0, serviceLaunchAt = -1;
  Seams s = seams();
  s.start = [&](const sys::Command& c) -> base::Result<sys::Process> {
    own.push_back(c.program);
    return base::Fail("started with the installer's token");
  };
  s.startAsShellUser = [&](const sys::Command& c) -> base::Status {
    shell.push_back(c.program);
    if (shellError) return std::unexpected(*shellError);
    processes.push_back({.pid = 4242, .image_path = c.program, .command_line = "\"" + c.program + "\""});
    return base::Ok();
  };
  s.sleep = [&](std::chrono::milliseconds) {
    if (++sleeps == serviceLaunchAt)
      processes.push_back({.pid = 4343, .image_path = pf_exe, .command_line = "x --autostart --service-launch"});
  };
  testing::ScopedSeams inner(std::move(s));

  auto h = FinishInstallHandoff();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(*h);
  EXPECT_EQ(shell, std::vector<std::string>{pf_exe});

  // No shell window: the service's launch is waited for.
  processes.clear();
  shell.clear();
  shellError = base::Error("shell window: none");
  svcRunning = true;
  sleeps = 0;
  serviceLaunchAt = 30;
  h = FinishInstallHandoff();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(*h);
  // Nor a running service: an error, still nothing started.
  processes.clear();
  svcRunning = false;
  serviceLaunchAt = -1;
  h = FinishInstallHandoff();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "shell window: none");
  EXPECT_TRUE(own.empty());
}

TEST_F(InstallTest, UninstallReportsEachStep) {
  ASSERT_TRUE(RunInstall("0.8.87"));
  File(StableExePath(), 10);
  File(DesktopShortcutPath(), 1);
  // Unelevated: the machine-wide parts stay and are named; the rest goes.
  elevated = false;
  UninstallReport r = RunUninstallReport(false);
  std::vector<std::string> failed = r.failed();
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"program_files", "programs_entry", "service", "shortcuts"}));
  EXPECT_NE(r.failureText().find("service: нужны права администратора"), std::string::npos);
  EXPECT_TRUE(svcInstalled);
  EXPECT_FALSE(fs::exists(StableExePath()));

  // Elevated: everything goes; a second run finds nothing left and no error.
  fs::remove(DesktopShortcutPath());
  elevated = true;
  EXPECT_TRUE(RunUninstall(false)) << RunUninstallReport(false).failureText();
  EXPECT_FALSE(svcInstalled);
  EXPECT_FALSE(ARPRegistered());
  EXPECT_FALSE(fs::exists(pf / "Orvid"));
  EXPECT_TRUE(Saw("run schtasks /Delete /TN OrvidAgent /F"));
  EXPECT_TRUE(RunUninstall(false));
}

// What this process still holds is removed by a script after it ends. A
// name there may have become a junction meanwhile: the script removes
// folders with rmdir alone, which never enters one; the running file goes
// into a folder of its own first.
TEST_F(InstallTest, RemovalAfterExitTouchesFoldersOnlyThroughRmdir) {
  const fs::path a = pf / "Orvid", b = local / "Orvid";
  const std::string text = RemovalAfterExitScript({a, b});
  for (const auto& line : base::Split(text, "\r\n")) {
    if (line.find("Orvid\"") == std::string::npos) {
      EXPECT_EQ(line.find("del "), line.rfind("del \"%~f0\"", 0) == 0 ? 0u : std::string::npos) << line;
      continue;
    }
    EXPECT_TRUE(line.starts_with("rmdir /S /Q \"") || (line.starts_with("if exist \"") && line.ends_with("\" goto wait")))
        << line;
  }
  EXPECT_NE(text.find("rmdir /S /Q \"" + base::PathU8(b) + "\""), std::string::npos);

  File(b / "orvid-agent.exe", 10);
  auto moved = MoveIntoOwnFolder(b / "orvid-agent.exe");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->parent_path(), b);
  EXPECT_TRUE(base::PathU8(moved->filename()).starts_with("orvid-remove-"));
  EXPECT_TRUE(fs::is_regular_file(*moved / "orvid-agent.exe"));
  EXPECT_FALSE(fs::exists(b / "orvid-agent.exe"));
  EXPECT_EQ(MoveIntoOwnFolder(b).value_or(""), b);
  // Not movable: an error, and no empty folder is left behind.
  failRenameTo = renames + 1;
  File(b / "again.exe", 1);
  EXPECT_FALSE(MoveIntoOwnFolder(b / "again.exe"));
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(b)) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
}

TEST_F(InstallTest, UninstallWipeRemovesTheUserFolders) {
  File(roaming / "Orvid" / "agent.json", 10);
  File(local / "Orvid" / "rd" / "x", 10);
  ASSERT_TRUE(RunUninstall(false));
  EXPECT_TRUE(fs::exists(roaming / "Orvid" / "agent.json"));  // the binding survives a plain uninstall
  EXPECT_TRUE(fs::exists(local / "Orvid" / "rd" / "x"));
  ASSERT_TRUE(RunUninstall(true));
  EXPECT_FALSE(fs::exists(roaming / "Orvid"));
  EXPECT_FALSE(fs::exists(local / "Orvid"));
}

TEST_F(InstallTest, StatusCacheKeyedByElevationFor20s) {
  auto now = std::chrono::steady_clock::now();
  testing::SetStatusClock([&] { return now; });
  Status a = CurrentStatus(false);
  EXPECT_TRUE(a.Portable);
  EXPECT_EQ(a.ModeTitle, "Портативный режим");
  EXPECT_TRUE(a.Message.ends_with(" · нужен UAC"));
  svcInstalled = true;
  now += std::chrono::milliseconds(19900);
  EXPECT_FALSE(CurrentStatus(false).ServiceOK);  // cached
  EXPECT_TRUE(CurrentStatus(true).ServiceOK);    // other flag: fresh
  now += std::chrono::seconds(20);
  svcInstalled = false;
  EXPECT_FALSE(CurrentStatus(true).ServiceOK);
  testing::SetStatusClock(nullptr);

  // The logon task is not asked for while the service runs.
  InvalidateStatusCache();
  svcInstalled = svcRunning = true;
  steps.clear();
  EXPECT_TRUE(CurrentStatus(true).AutostartOK);
  EXPECT_FALSE(Saw("run schtasks"));
}

TEST(Versions, MarkerAndFileVersion) {
  EXPECT_EQ(chooseInstalledVersion("0.8.87", "0.8.86"), "0.8.86");
  EXPECT_EQ(chooseInstalledVersion("0.8.87", "0.8.90"), "0.8.87");
  EXPECT_EQ(chooseInstalledVersion(" 0.8.87 ", ""), "0.8.87");
  EXPECT_EQ(chooseInstalledVersion("", "1.2.3"), "1.2.3");

  orvid::testing::TempDir tmp;
  sys::FixedFileInfo info{sys::kFixedFileInfoSignature};
  info.file_version_ms = (0u << 16) | 8u;
  info.file_version_ls = (86u << 16) | 5u;
  info.product_version_ms = 9u << 16;  // the product version is not read
  auto exe = tmp / "orvid-agent.exe";
  orvid::testing::WriteAll(exe, std::string(64, 'M') + sys::EncodeFixedFileInfo(info) + "tail");
  orvid::testing::WriteAll(tmp / "agent.version", "0.8.87\n");
  EXPECT_EQ(peProductVersion(exe), "0.8.86");
  EXPECT_EQ(ReadInstalledAgentVersion(exe), "0.8.86");
  std::filesystem::remove(tmp / "agent.version");
  orvid::testing::WriteAll(tmp / "install.json", R"({"version":"0.8.80"})");
  EXPECT_EQ(ReadInstalledAgentVersion(exe), "0.8.80");
  EXPECT_EQ(peProductVersion(tmp / "install.json"), "");
}

// A damaged marker counts as none (the legacy one is read instead) and is
// left for the next installation to replace; however often it is looked at,
// it is logged once a minute.
TEST_F(InstallTest, DamagedMarkerCountsAsNoneAndIsLoggedOnceAMinute) {
  orvid::testing::LogCapture log;
  WriteAll(legacyMarkerPath(), R"({"exe_path":"legacy"})");
  const std::string line = "damaged file " + base::PathU8(MarkerPath()) + ": ";
  struct Case {
    std::string content, why;
    bool version_read;  // readInstallJSONVersion still takes "version"
  } cases[] = {
      {R"({"version":"1.0.0","exe_path":")" + std::string(sys::kSmallFileCap, 'x') + "\"}",
       "larger than " + std::to_string(sys::kSmallFileCap) + " bytes", false},
      {R"({"exe_path":)", "invalid marker", false},
      {" \r\n", "empty marker", false},
      {R"({"version":"1.0.0"})", "marker without content", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteAll(MarkerPath(), c.content);
    const int before = log.Count(line + c.why);
    for (int i = 0; i < 3; ++i) {
      auto m = ReadMarker();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->ExePath, "legacy");
      EXPECT_EQ(readInstallJSONVersion(MarkerPath()), c.version_read ? "1.0.0" : "");
    }
    EXPECT_EQ(log.Count(line + c.why), before + 1) << log.Text();
    EXPECT_EQ(ReadAll(MarkerPath()), c.content) << "the marker is not rewritten by a look";
    log.NextMinute();
  }
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(legacyMarkerPath())), 0);
  // A missing marker is no damage.
  std::filesystem::remove(MarkerPath());
  ASSERT_TRUE(ReadMarker());
  EXPECT_EQ(log.Count(line), 4) << log.Text();
}

// An elevated agent writes the marker into a folder the user owns: a link
// planted in its place is replaced, the file it points to is left alone.
TEST_F(InstallTest, VersionMarkerIsNotWrittenThroughALink) {
  File(tmp / "elsewhere" / "system.ini", 0);
  WriteAll(tmp / "elsewhere" / "system.ini", "keep");
  fs::create_directories(StableInstallDir());
  fs::create_symlink(tmp / "elsewhere" / "system.ini", VersionMarkerPath());
  WriteVersionMarker("0.8.88");
  EXPECT_EQ(ReadAll(tmp / "elsewhere" / "system.ini"), "keep");
  EXPECT_FALSE(fs::is_symlink(VersionMarkerPath()));
  EXPECT_EQ(ReadVersionMarker(), "0.8.88");
}

}  // namespace orvid::install
