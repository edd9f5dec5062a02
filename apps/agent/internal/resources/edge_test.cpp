/*
 * Tests how Edge is found, how a profile folder is made and seeded, how a command line is matched
 * to a profile, and how a launch treats instances that already run. The plain functions are called
 * directly. The launch tests run a fake browser as a real child process and judge the outcome by
 * three things: the starts it logged, the lines passed to the log callback, and which pids are
 * still alive. FakeEdge keeps its log under the World's root, so the World is declared first and
 * outlives it.
 */
#include "internal/resources/edge.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/edge_test_support.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"

namespace orvid::resources {
namespace {

using edgetest::FakeEdge;

TEST(EdgeFind, PathsAndVersions) {
  browsertest::World w;
  // The variables point into the test's own folder, so an Edge installed on this machine is not
  // found through them.
  orvid::testing::ScopedEnv path("PATH", base::PathU8(w.root() / "nowhere"));
  orvid::testing::ScopedEnv pf("ProgramFiles", base::PathU8(w.root() / "pf"));
  orvid::testing::ScopedEnv pf86("ProgramFiles(x86)", base::PathU8(w.root() / "pf86"));
  // A folder named like the executable does not count.
  std::filesystem::create_directories(w.root() / "pf86" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  auto none = FindEdge();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "msedge.exe not found");

  const auto app = w.root() / "pf" / "Microsoft" / "Edge" / "Application";
  // The path has no version after "Application", so the major comes from the folders beside the
  // executable: 118 and 121 give 121, and "SetupMetrics" has no number to offer.
  std::filesystem::create_directories(app / "118.0.2088.46");
  std::filesystem::create_directories(app / "121.0.2277.83");
  std::filesystem::create_directories(app / "SetupMetrics");
  orvid::testing::WriteAll(app / "msedge.exe", "x");
  auto found = FindEdge();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(base::U8Path(found->path), app / "msedge.exe");
  EXPECT_EQ(found->major, 121);

  EXPECT_EQ(edgeMajorNear("C:\\Program Files\\Microsoft\\Edge\\APPLICATION\\119.0.1.2\\msedge.exe"), 119);
  orvid::testing::WriteAll(w.root() / "bare" / "msedge.exe", "x");
  // Neither the path nor a neighbouring folder holds a version, so the result is 0 and not an
  // error.
  EXPECT_EQ(edgeMajorNear(base::PathU8(w.root() / "bare" / "msedge.exe")), 0);
}

TEST(EdgeProfile, FolderAndLocalState) {
  browsertest::World w;
  auto dir = ProfileDir("mns");
  ASSERT_TRUE(dir) << dir.error().text();
  // On Windows the profiles live in the real local application-data folder.
  std::filesystem::remove_all(*dir);
  // A "Local State" left by an earlier run would be kept as it is, and the content checks below
  // would then read old text.
  std::filesystem::remove_all(*ProfileDir("eschf"));
  // Asked for again because the folder made by the first call has just been removed.
  dir = ProfileDir("mns");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(base::EndsWith(normPath(base::PathU8(*dir)), "orvid/edge-profiles/mns"));
  // A name that would climb out of the profiles folder is refused.
  EXPECT_FALSE(ProfileDir("..\\x"));
  // A display name of blanks only falls back to "Orvid".
  ASSERT_TRUE(ensureManagedProfilePrefs(*dir, "   "));
  const std::string state = orvid::testing::ReadAll(*dir / "Local State");
  EXPECT_TRUE(base::Contains(state, "\"name\": \"Orvid\"")) << state;
  EXPECT_TRUE(base::Contains(state, "\"last_used\": \"Default\""));
  EXPECT_TRUE(base::Contains(state, "\"has_seen_welcome_page\": true"));
  // Different content stands in for a file the browser has since rewritten; the next call must
  // succeed and leave it alone.
  orvid::testing::WriteAll(*dir / "Local State", "{\"mine\":1}");
  ASSERT_TRUE(ensureManagedProfilePrefs(*dir, "Orvid ИМНС"));
  EXPECT_EQ(orvid::testing::ReadAll(*dir / "Local State"), "{\"mine\":1}");
  auto other = ProfileDir("eschf");
  ASSERT_TRUE(other);
  ASSERT_TRUE(ensureManagedProfilePrefs(*other, "Orvid ЭСЧФ"));
  EXPECT_TRUE(base::Contains(orvid::testing::ReadAll(*other / "Local State"), "Orvid ЭСЧФ"));
}

TEST(EdgeProfile, CommandLineMatching) {
  // Letter case differs between the two sides here; the next check adds forward slashes, a quoted
  // argument and a trailing backslash on the folder.
  EXPECT_TRUE(cmdlineNamesProfile("msedge.exe --user-data-dir=C:\\U\\Orvid\\edge-profiles\\MNS --new-window",
                                  "c:\\u\\orvid\\edge-profiles\\mns"));
  EXPECT_TRUE(cmdlineNamesProfile("\"--user-data-dir=C:/U/Orvid/edge-profiles/mns\"", "C:\\U\\Orvid\\edge-profiles\\mns\\"));
  // "mns" is a prefix of "mns2", so a bare substring search would take another profile's process
  // for ours.
  EXPECT_FALSE(cmdlineNamesProfile("--user-data-dir=C:\\U\\Orvid\\edge-profiles\\mns2", "C:\\U\\Orvid\\edge-profiles\\mns"));
  // An empty folder name is contained in every string, so it has to be refused explicitly or it
  // would match all processes.
  EXPECT_FALSE(cmdlineNamesProfile("anything", ""));
  EXPECT_EQ(formatPIDs({3, 10, 200}), "[3 10 200]");
  // The comparison includes the order: the URL comes last, after the switches.
  EXPECT_EQ(edgeArgs("D", "U"), (std::vector<std::string>{"--user-data-dir=D", "--no-first-run",
                                                          "--no-default-browser-check",
                                                          "--disable-features=msEdgeAccountConsistency", "--new-window", "U"}));
}

TEST(EdgeLaunch, InputsAreChecked) {
  struct Case {
    const char *path, *dir, *url, *err;
  } cases[] = {{" ", "d", "u", "empty edge path"}, {"p", "", "u", "empty profile dir"}, {"p", "d", "  ", "empty portal URL"}};
  // Each case spoils one input, and the error must name that one. Blanks count as empty for the
  // path and the URL.
  for (const auto& c : cases) {
    auto st = LaunchEdgeProfile(c.path, c.dir, c.url, "", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
  }
}

// The launches share one profile, and each step starts from the processes the previous one left,
// so the steps cannot be reordered.
TEST(EdgeLaunch, StartsHandsOffAndEndsStaleInstances) {
  browsertest::World w;
  FakeEdge fake(w.root());
  auto dir = ProfileDir("mns");
  ASSERT_TRUE(dir);
  const std::string profile = base::PathU8(*dir);
  std::vector<std::string> log;
  auto logFn = [&](const std::string& l) { log.push_back(l); };

  // First start: the fake gets exactly our arguments and shows its window.
  auto first = LaunchEdgeProfile(fake.exe(), profile, " https://portal.example/eds1 ", "Orvid ИМНС", logFn);
  ASSERT_TRUE(first) << first.error().text() << "\n" << base::Join(log, "\n") << "\nstarts: " << fake.Starts().size();
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 1u);
  // The URL was passed with a space at each end and must reach the browser trimmed.
  EXPECT_EQ(starts[0].args, edgeArgs(profile, "https://portal.example/eds1"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("window ok pid=" + std::to_string(starts[0].pid))) << log.back();
  EXPECT_TRUE(sys::Exists(*dir / "Local State"));

  // Second start: the running instance opens the window.
  log.clear();
  ASSERT_TRUE(LaunchEdgeProfile(fake.exe(), profile, "https://portal.example/eds1", "", logFn));
  // Two processes were started, yet the last log line names the first one's pid: the second only
  // handed its request over.
  ASSERT_EQ(fake.Starts().size(), 2u);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log.front().starts_with("edge existing visible pids=[")) << log.front();
  EXPECT_EQ(log.back(), "window ok pid=" + std::to_string(starts[0].pid) + " (без CDP — IE mode разрешён)");
  EXPECT_TRUE(fake.Alive(starts[0].pid));

  // Another profile's instance is never touched; a debugging-port instance of ours is ended.
  auto other = ProfileDir("eschf");
  ASSERT_TRUE(other);
  int other_pid = fake.StartDirect({"--user-data-dir=" + base::PathU8(*other), "https://x.example"});
  // With the visible instance gone, the debugging-port one is the profile's only process.
  fake.Kill(starts[0].pid);
  // It is windowless as well, so the first log line also shows that the debugging port is judged
  // before the missing window.
  int cdp = fake.StartDirect({"--user-data-dir=" + profile, "--remote-debugging-port=9222", "--fake-headless", "about:blank"});
  log.clear();
  ASSERT_TRUE(LaunchEdgeProfile(fake.exe(), profile, "https://portal.example/eds1", "", logFn));
  EXPECT_EQ(log.front(), "edge had --remote-debugging-port → kill profile (IE mode blocked by CDP)");
  EXPECT_FALSE(fake.Alive(cdp));
  EXPECT_TRUE(fake.Alive(other_pid));

  // A windowless instance is ended before the start.
  for (auto& s : fake.Starts()) {
    // Leaves the other profile's instance as the only survivor, so that the pid list in the
    // expected log line holds just the stale one.
    if (s.pid != other_pid) fake.Kill(s.pid);
  }
  int stale = fake.StartDirect({"--user-data-dir=" + profile, "--fake-headless", "about:blank"});
  log.clear();
  ASSERT_TRUE(LaunchEdgeProfile(fake.exe(), profile, "https://portal.example/eds1", "", logFn));
  EXPECT_EQ(log.front(), "edge stale pids=[" + std::to_string(stale) + "] (headless) → kill before launch");
  EXPECT_FALSE(fake.Alive(stale));
  EXPECT_TRUE(fake.Alive(other_pid));
}

TEST(EdgeLaunch, NoWindowIsReportedNotRetried) {
  browsertest::World w;
  FakeEdge fake(w.root());
  resources::testing::SetEdgeTimeScale(0.1);
  auto dir = ProfileDir("fszn");
  ASSERT_TRUE(dir);
  // A window of another profile's process that appears meanwhile is not ours.
  int other = fake.StartDirect({"--user-data-dir=" + base::PathU8(w.root() / "elsewhere"), "about:blank"});
  std::vector<std::string> log;
  // The switch travels in the URL's place: it becomes the last argument, and the fake reads it as
  // an order to show no window.
  auto st = LaunchEdgeProfile(fake.exe(), base::PathU8(*dir), "--fake-headless", "", [&](const std::string& l) { log.push_back(l); });
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run with the short waits.
  resources::testing::SetEdgeTimeScale(1.0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "окно Edge профиля не появилось (fszn) — закройте лишние msedge и снова «Открыть»");
  EXPECT_EQ(log.back(), "no window signal — оставляем как есть, без перезапуска");
  EXPECT_TRUE(fake.Alive(other));
}

}  // namespace
}  // namespace orvid::resources
