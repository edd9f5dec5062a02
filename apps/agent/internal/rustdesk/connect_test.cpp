// Outbound connect: the target texts, which launch form runs when, the
// default connect password, and the search for the session's process.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "internal/sys/top_windows.h"
#include "orvid_build_config.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

namespace fs = std::filesystem;
// The key carries '+', '/' and a trailing '=' on purpose: the expected link forms below embed it
// unchanged, so a change that began to escape these characters in a key would show up.
const std::string kKey = "AbC+dEfGhIjKlMnOpQrStUvWxYz0123456789/xyzab=";

// Key and password follow different escape rules. A '+' stays in the key but becomes %2B in the
// password, so "a+b%c" turns into "a%2Bb%c"; the '%' is passed through as it is. Space, '&', '?'
// and '#' would end or split the query and are percent-encoded. An empty key or password leaves
// its parameter out altogether.
TEST(ConnectText, TargetsAndEscapes) {
  const std::string h = build::kRDServer;
  struct Case {
    std::string key, pw, target;
  } cases[] = {
      {"", "", "123456789@" + h},
      {"k+y", "", "123456789@" + h + "?key=k+y"},
      {"", "a+b%c", "123456789@" + h + "?password=a%2Bb%c"},
      {"k y&z", "p?q#r s&t", "123456789@" + h + "?key=k%20y%26z&password=p%3Fq%23r%20s%26t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectTarget("123456789", "", c.key, c.pw), c.target) << c.key << " " << c.pw;
    // The URI form is the same target behind the scheme. It gets a blank host where the call above
    // gets an empty one, and both must fall back to the built-in server.
    EXPECT_EQ(ConnectURI("123456789", " ", c.key, c.pw), "rustdesk://" + c.target);
  }
  // A named host is trimmed and replaces the built-in one, and with neither key nor password no
  // '?' is added.
  EXPECT_EQ(connectTarget("ov1234", " other.host ", "", ""), "ov1234@other.host");
}

// Runs LaunchConnect without starting a program. The installed starter records the arguments and
// executable of each attempt and fails the first fail_first_ of them, while LOCALAPPDATA points
// into a temporary folder, so the image and the settings files belong to one test.
class ConnectLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetPackageState();
    // Name lookup fails throughout, so a launch that succeeds in this fixture did so without a
    // resolved address.
    testing::SetResolver([](const std::string&) -> base::Result<std::vector<std::string>> {
      return base::Fail("no resolver in tests");
    });
    testing::SetConnectStarter([this](const fs::path& exe, const std::vector<std::string>& args) -> base::Status {
      // Recorded before the failure check, so the size already includes this attempt: with
      // fail_first_ = 2 the first and second calls fail and the third succeeds.
      calls_.push_back(args);
      exe_ = exe;
      if (int(calls_.size()) <= fail_first_) return base::Fail("cannot start");
      return base::Ok();
    });
  }
  void TearDown() override {
    // The starter holds a pointer to this fixture, which is destroyed after the test; left
    // installed, it would be called on a dead object.
    testing::SetConnectStarter(nullptr);
    testing::SetResolver(nullptr);
    testing::ResetPackageState();
  }
  // Puts down just enough for the folder to count as an extracted copy: the program and its
  // library.
  void MakeImage() {
    fs::path d = bundleExtractedDir();
    fs::create_directories(d);
    orvid::testing::WriteAll(d / "rustdesk.exe", "exe");
    // The length matters, because a library that is too short does not count as part of an image.
    orvid::testing::WriteAll(d / "librustdesk.dll", std::string(2000, 'D'));
  }
  // Gives an empty string when there is no config folder and also when no file was written, which
  // the refusal test uses as its sign that settings were not touched.
  std::string RD2() {
    auto d = configDir();
    return d ? orvid::testing::ReadAll(*d / "RustDesk2.toml") : std::string();
  }
  // Must stay above local_, whose initializer reads its path. Members are destroyed in reverse, so
  // the variable is dealt with before the folder goes.
  orvid::testing::TempDir dir_;
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(dir_.path() / "local")};
  std::vector<std::vector<std::string>> calls_;
  fs::path exe_;
  int fail_first_ = 0;
};

TEST_F(ConnectLaunch, EachFormRunsOnlyWhenThePreviousCouldNotStart) {
  MakeImage();
  const std::string h = build::kRDServer;
  // A space, a '+' and both quote kinds: the first form passes them raw as an argument of its own,
  // while the link forms encode the space and the plus and leave the quotes.
  const std::string pw = "p w+1'\"";
  const std::vector<std::vector<std::string>> forms = {
      {"--connect", "123456789", "--password", pw},
      {"--connect", "123456789@" + h + "?key=" + kKey + "&password=p%20w%2B1'\""},
      {"rustdesk://123456789@" + h + "?key=" + kKey + "&password=p%20w%2B1'\""},
  };
  // With fail = 1 the first form is refused and the second starts, giving two calls. With fail = 3
  // all three are used up and the launch itself reports failure.
  for (int fail = 0; fail <= 3; ++fail) {
    calls_.clear();
    fail_first_ = fail;
    // The blanks around the ID must be gone in the recorded arguments, and the empty host selects
    // the built-in server.
    auto st = LaunchConnect({" 123456789 ", "", kKey, pw});
    EXPECT_EQ(bool(st), fail < 3) << fail;
    // Never a fourth way: nothing hands the password to another program.
    ASSERT_EQ(calls_.size(), size_t(std::min(fail + 1, 3))) << fail;
    // The size assertion above ends the test first if there were more calls than forms, so this
    // index stays within the three entries.
    for (size_t i = 0; i < calls_.size(); ++i) EXPECT_EQ(calls_[i], forms[i]) << fail << " " << i;
    EXPECT_EQ(exe_, bundleExtractedExe());
  }
  // Connecting also writes settings: the presets and the server key must be in the file the
  // program reads at its start.
  const std::string rd2 = RD2();
  EXPECT_NE(rd2.find("image-quality = 'balanced'"), std::string::npos) << rd2;
  EXPECT_NE(rd2.find("enable-hwcodec = 'Y'"), std::string::npos);
  EXPECT_NE(rd2.find(kKey), std::string::npos);

  calls_.clear();
  fail_first_ = 0;
  // An ID with letters is accepted too, and without a password the --password pair is left out
  // rather than passed empty.
  ASSERT_TRUE(LaunchConnect({"ov1234", "", kKey, ""}));
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{{"--connect", "ov1234"}}));
}

// The table also fixes the order of the checks: "123" has no image either, yet the answer is about
// the ID, so the ID is judged before the copy is looked for. A blank key counts as none.
TEST_F(ConnectLaunch, RefusalsComeBeforeAnythingIsStartedOrWritten) {
  struct Case {
    LaunchConnectOpts o;
    bool image;
    std::string want;
  } cases[] = {
      {{" ", "", kKey, ""}, true, "empty remote id"},
      {{"123", "", kKey, ""}, false, "invalid remote id \"123\""},
      {{"12345;calc", "", kKey, ""}, true, "invalid remote id \"12345;calc\""},
      {{"123456789", "", kKey, ""}, false, "Orvid RD bundle не найден"},
      {{"123456789", "evil.example", kKey, ""}, true, "host \"evil.example\" не Orvid (ожидается "},
      {{"123456789", "", " ", ""}, true, "нет ключа hbbs Orvid"},
  };
  for (const auto& c : cases) {
    // Clears the image and settings of the case before; otherwise a case with image = false would
    // still find the copy.
    fs::remove_all(dir_.path() / "local");
    if (c.image) MakeImage();
    calls_.clear();
    auto st = LaunchConnect(c.o);
    ASSERT_FALSE(st) << c.want;
    // Compared by prefix because some messages go on after the fixed part, such as the host one,
    // which names the expected server.
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    EXPECT_TRUE(calls_.empty()) << c.want;
    EXPECT_EQ(RD2(), "") << c.want;
  }
}

TEST_F(ConnectLaunch, DefaultConnectPasswordIsWrittenAndCleared) {
  auto d = configDir();
  ASSERT_TRUE(d);
  fs::create_directories(*d);
  orvid::testing::WriteAll(*d / "RustDesk2.toml", "rendezvous_server = 'x'\n\n[options]\nkey = 'k'\n");
  // Success without a write: a blank password is no error for the caller.
  ASSERT_TRUE(SetDefaultConnectPassword("   "));
  EXPECT_EQ(RD2(), "rendezvous_server = 'x'\n\n[options]\nkey = 'k'\n");  // blanks write nothing
  ASSERT_TRUE(SetDefaultConnectPassword(" it's\"sec ret "));
  // The outer blanks are trimmed, while the inner space and both quote kinds must survive being
  // quoted for TOML and read back.
  EXPECT_EQ(parseOptionsSection(RD2())["default-connect-password"], "it's\"sec ret");
  ASSERT_TRUE(ClearDefaultConnectPassword());
  EXPECT_FALSE(tomlHasKey(RD2(), "default-connect-password")) << RD2();
  EXPECT_EQ(parseOptionsSection(RD2())["key"], "k");
  ASSERT_TRUE(ClearDefaultConnectPassword());  // nothing left to clear
  // A same-named key outside [options] stays.
  EXPECT_EQ(removeOption("default-connect-password = 'a'\n[options]\n'default-connect-password' = 'b'\nx = 'y'\n",
                         "default-connect-password"),
            "default-connect-password = 'a'\n[options]\nx = 'y'\n");
}

// Class and title must both fit. The three answers exclude one another in this table, so one
// window is not taken for two things.
TEST(ConnectWindows, PromptSessionAndMainWindowByClassAndTitle) {
  const std::string main = "FLUTTER_RUNNER_WIN32_WINDOW", multi = "RustdeskMultiWindow";
  struct Case {
    std::string cls, title;
    bool prompt, session_to_123456789, main_window;
  } cases[] = {
      // The connection manager: titled with the caller once its card is built.
      {main, "123456789 - RustDesk", true, false, false},
      {main, "ov1234567 - RustDesk", true, false, false},
      {main, "Alias of Bob@office-pc - RustDesk", true, false, false},
      {main, "RustDesk - Connection Manager", false, false, false},
      {main, "RustDesk - Install", false, false, false},
      {main, "RustDesk", false, false, true},
      {main, " - RustDesk", false, false, false},
      // Another program's window with the same title is no prompt.
      {"Chrome_WidgetWin_1", "123456789 - RustDesk", false, false, false},
      {"Chrome_WidgetWin_1", "RustDesk", false, false, false},
      // Session windows: the peer, later with its hostname.
      {multi, "123456789 - Remote Desktop - RustDesk", false, true, false},
      {multi, "123456789@office-pc - Remote Desktop - RustDesk", false, true, false},
      {multi, "1234567890 - Remote Desktop - RustDesk", false, false, false},
      {multi, "123456789 - File Transfer - RustDesk", false, false, false},
      {multi, "Remote Desktop - RustDesk", false, false, false},
      {main, "123456789 - Remote Desktop - RustDesk", false, false, false},
  };
  for (const auto& c : cases) {
    // The pid is arbitrary here: these checks judge the window itself, and whether its process
    // belongs to the copy is a separate question for the callers.
    const sys::TopWindow w{1, c.title, 7, true, c.cls};
    EXPECT_EQ(isIncomingPromptWindow(w), c.prompt) << c.cls << " " << c.title;
    // The ID must be followed by the title's separator or '@', so a window for 1234567890 is not
    // taken for a session to 123456789.
    EXPECT_EQ(isOutboundSessionWindow(w, "123456789"), c.session_to_123456789) << c.cls << " " << c.title;
    EXPECT_EQ(isMainWindow(w), c.main_window) << c.cls << " " << c.title;
  }
}

TEST_F(ConnectLaunch, AnotherRustDesksMainWindowWouldTakeTheConnect) {
#ifdef _WIN32
  GTEST_SKIP() << "windows are put in by the stand-in only";
#endif
  MakeImage();
  // Hidden or not, a main window of a program outside the copy takes any --connect.
  sys::testing::SetTopWindows({{5, "RustDesk", sys::CurrentPid(), false, "FLUTTER_RUNNER_WIN32_WINDOW"}});
  auto st = LaunchConnect({"123456789", "", kKey, "pw"});
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and the list
  // would stay for later tests.
  sys::testing::SetTopWindows({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("открыто окно другого RustDesk")) << st.error().text();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(mainWindowOwner(), MainWindowOwner::kNone);
  // A browser tab of that title is no main window.
  sys::testing::SetTopWindows({{6, "RustDesk", sys::CurrentPid(), true, "Chrome_WidgetWin_1"}});
  EXPECT_TRUE(LaunchConnect({"123456789", "", kKey, "pw"}));
  sys::testing::SetTopWindows({});
  EXPECT_EQ(calls_.size(), 1u);
}

// Three operations treat the same broken file differently: setting a password refuses and leaves
// the bytes alone, clearing removes the password's line as text, and the settings writer replaces
// the content.
TEST_F(ConnectLaunch, ADamagedSettingsFileIsNeverHalfEdited) {
  auto d = configDir();
  ASSERT_TRUE(d);
  fs::create_directories(*d);
  // Two [options] tables: RustDesk could read none of it.
  const std::string damaged = "[options]\ndefault-connect-password = 'old'\n[options]\nkey = 'k'\n";
  orvid::testing::WriteAll(*d / "RustDesk2.toml", damaged);
  auto st = SetDefaultConnectPassword("ClientPw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().text(), "damaged TOML")) << st.error().text();
  EXPECT_EQ(RD2(), damaged);
  // A client's password goes even from a file that cannot be read as TOML.
  ASSERT_TRUE(ClearDefaultConnectPassword());
  // Both table headers are still there: clearing took out one line and did not try to repair the
  // rest.
  EXPECT_EQ(RD2(), "[options]\n[options]\nkey = 'k'\n");
  // The settings writer starts the file afresh.
  ASSERT_TRUE(writeClickAcceptOptions());
  EXPECT_TRUE(tomlParses(RD2())) << RD2();
  EXPECT_EQ(parseOptionsSection(RD2())["approve-mode"], "click");
}

TEST_F(ConnectLaunch, AnOversizedSettingsFileIsTakenAsDamaged) {
  auto d = configDir();
  ASSERT_TRUE(d);
  fs::create_directories(*d);
  // Valid TOML, but far beyond anything the program writes.
  std::string big = "[options]\napprove-mode = 'password'\ndefault-connect-password = 'old'\n";
  while (big.size() <= sys::kSmallFileCap) big += "# " + std::string(98, 'x') + "\n";
  // A filler line is 101 bytes (two, 98 'x' and the newline), so the loop stops between 1 and 101
  // bytes above the cap: the size alone makes this file unacceptable.
  orvid::testing::WriteAll(*d / "RustDesk2.toml", big);
  // Read as no file at all.
  EXPECT_EQ(ReadSecurityOptions().approve, "");
  EXPECT_FALSE(readServiceConfigTOML());
  // Refused as damaged, never half-edited.
  auto st = SetDefaultConnectPassword("ClientPw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().text(), "damaged TOML")) << st.error().text();
  EXPECT_EQ(RD2(), big);
  // The client's password goes with the rest of it.
  ASSERT_TRUE(ClearDefaultConnectPassword());
  // Unlike the small damaged file, where one line is cut, nothing of an oversized file is kept.
  EXPECT_EQ(RD2(), "");
  // The settings writer starts it afresh, as it does a syntax error.
  orvid::testing::WriteAll(*d / "RustDesk2.toml", big);
  ASSERT_TRUE(writeClickAcceptOptions());
  const std::string fresh = RD2();
  // A small result shows that the filler was dropped and not carried over.
  EXPECT_LT(fresh.size(), 4096u);
  EXPECT_TRUE(tomlParses(fresh)) << fresh;
  EXPECT_EQ(parseOptionsSection(fresh)["approve-mode"], "click");
}

// The watcher looks every 1.5 s for the agent's whole life: with no window
// that could be the prompt it must not take a process list.
TEST(AcceptWatch, NoProcessListWhileNoPromptWindowIsThere) {
#ifdef _WIN32
  GTEST_SKIP() << "windows are put in by the stand-in only";
#endif
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv local("LOCALAPPDATA", base::PathU8(dir.path()));
  const std::string main = "FLUTTER_RUNNER_WIN32_WINDOW";
  // The test's own process is live but is not part of the copy, so the later process check has a
  // real pid to turn down.
  const int pid = sys::CurrentPid();
  // Each entry misses the prompt by one trait: its title, its visibility or its class. These can
  // be told from the window list alone.
  std::vector<sys::TopWindow> wins = {
      {1, "RustDesk", pid, true, main},
      {2, "RustDesk - Connection Manager", pid, true, main},
      {3, "123456789 - RustDesk", pid, false, main},  // hidden after its session
      {4, "123456789 - RustDesk", pid, true, "Chrome_WidgetWin_1"},
      {5, "123456789 - Remote Desktop - RustDesk", pid, true, "RustdeskMultiWindow"},
  };
  sys::testing::SetTopWindows(wins);
  (void)sys::testing::TakeWindowActions();
  // The counter is compared with this baseline rather than zero, as earlier tests in the same run
  // may have listed processes.
  const auto before = sys::testing::ProcessListings();
  for (int i = 0; i < 3; ++i) {
    nudgeIncomingAcceptDialogs();
    EXPECT_FALSE(InboundSessionLikelyActive());
  }
  EXPECT_EQ(sys::testing::ProcessListings(), before);
  // A window that could be the prompt: only now are the processes looked at,
  // and one of no process of the copy is still no prompt.
  wins.push_back({6, "123456789 - RustDesk", pid, true, main});
  sys::testing::SetTopWindows(wins);
  nudgeIncomingAcceptDialogs();
  EXPECT_GT(sys::testing::ProcessListings(), before);
  EXPECT_FALSE(InboundSessionLikelyActive());
  // The earlier take emptied the record, so an empty result here means that none of these passes
  // raised a window.
  EXPECT_TRUE(sys::testing::TakeWindowActions().empty());
  sys::testing::SetTopWindows({});
}

// An empty ID asks whether the command line carries any session at all: "--connect 5555" does and
// "--server" does not. With an ID given, letter case is ignored and the match must end at the ID.
TEST(ConnectSearch, CommandLinesThatCarryASession) {
  struct Case {
    std::string cl, id;
    bool want;
  } cases[] = {
      {"\"C:\\x\\rustdesk.exe\" --connect 123456789 --password p", "123456789", true},
      {"C:\\x\\rustdesk.exe --connect  123456789", "123456789", true},
      {"C:\\x\\rustdesk.exe --connect \"123456789@host?key=k\"", "123456789", true},
      {"C:\\x\\rustdesk.exe --connect 123456789@h?key=k", "123456789", true},
      {"C:\\x\\rustdesk.exe rustdesk://OV1234/x", "ov1234", true},
      {"C:\\x\\rustdesk.exe rustdesk://123456789?key=k", "123456789", true},
      {"C:\\x\\rustdesk.exe --connect 1234567890", "123456789", false},  // a longer ID
      {"C:\\x\\rustdesk.exe --connect123456789", "123456789", false},
      {"C:\\x\\rustdesk.exe --server", "", false},
      {"C:\\x\\rustdesk.exe --connect 5555", "", true},
      {"C:\\x\\rustdesk.exe", "123456789", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLineConnectsTo(c.cl, c.id), c.want) << c.cl << " / " << c.id;
}

TEST(ConnectSearch, OnlyACompleteListProvesTheSessionGone) {
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv local("LOCALAPPDATA", base::PathU8(dir.path() / "local"));
  // Read after LOCALAPPDATA is redirected, because the path of the copy is derived from it.
  const std::string exe = base::PathU8(bundleExtractedExe());
  // Builds a process of the copy in this Windows session; std::nullopt stands for a command line
  // that could not be read, which differs from an empty one.
  auto proc = [&](int pid, std::optional<std::string> cl) {
    sys::ProcessInfo p;
    p.pid = pid;
    p.name = "rustdesk.exe";
    p.image_path = exe;
    p.command_line = std::move(cl);
    p.session_id = sys::CurrentSessionID();
    return p;
  };
  using A = ConnectProbe::Answer;
  // The server comes first in the list, so the search has to go past a process of the copy that
  // carries no session and report the pid of the one that does.
  auto r = controllingConnectIn({proc(7, exe + " --server"), proc(9, exe + " --connect 123456789")}, "123456789");
  EXPECT_EQ(r.answer, A::kFound);
  EXPECT_EQ(r.pid, 9);
  EXPECT_EQ(controllingConnectIn({proc(7, exe + " --server")}, "123456789").answer, A::kNone);
  EXPECT_EQ(controllingConnectIn({}, "123456789").answer, A::kNone);
  // A copy's process whose command line could not be read may be the session.
  EXPECT_EQ(controllingConnectIn({proc(7, exe + " --server"), proc(8, std::nullopt)}, "123456789").answer,
            A::kUnknown);
  // Another program's session is not ours.
  sys::ProcessInfo other = proc(5, "C:\\Program Files\\RustDesk\\rustdesk.exe --connect 123456789");
  // proc() filled in the copy's path; with it replaced, the matching command line must not be
  // enough.
  other.image_path = "C:\\Program Files\\RustDesk\\rustdesk.exe";
  EXPECT_EQ(controllingConnectIn({other}, "123456789").answer, A::kNone);
}

}  // namespace
}  // namespace orvid::rustdesk
