/*
 * Checks what Avest detection reports and how failed opens are worded. The detection tests put
 * files or registry keys into a test World and then call DetectAvest, which looks afresh each
 * time, so a test can add a component and detect again. The shell test instead arms a failure for
 * the next ShellExecute and reads the error that comes back.
 */
#include "internal/resources/avest.h"

#include <gtest/gtest.h>

#include "internal/resources/edge.h"
#include "internal/resources/test_env.h"
#include "internal/sys/shell.h"
#include "internal/sys/syserr.h"

namespace orvid::resources {
namespace {

namespace reg = sys::registry;

// Missing parts count as 0, so 5.0.3 equals 5.0.3.0. Commas and spaces separate like dots, empty
// parts are skipped (6..3 is 6.3, not 6.0.3), and letters after digits are dropped, as in 6.3b. A
// leading letter spoils its part: v6 is not read as 6, so v6.3 ranks below 6.3.
TEST(Avest, CompareVersion) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : {Case{"1.1.10", "1.1.9", 1}, Case{"5.0.3", "5.0.3.0", 0}, Case{"", "1", -1},
                        Case{"6,3 0.813", "6.3.0.813", 0}, Case{"v6.3", "6.3", -1}, Case{"6.3.0.1000", "6.3.0.813", 1},
                        Case{" 6..3 ", "6.3", 0}, Case{"6.3b", "6.3", 0}, Case{"", "", 0}}) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Avest, ProgramRootsDropBlanksAndRepeats) {
  testenv::World world;
  orvid::testing::ScopedEnv pf("ProgramFiles", " C:\\Program Files ");
  orvid::testing::ScopedEnv x86("ProgramFiles(x86)", "");
  orvid::testing::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  // The trimmed ProgramFiles value equals the first built-in folder, so it appears once, in its
  // earlier place. The x86 variable is blank, so that folder comes only from the built-in list,
  // after LOCALAPPDATA.
  EXPECT_EQ(programRoots(),
            (std::vector<std::string>{"C:\\Program Files", "C:\\Users\\u\\AppData\\Local", "C:\\Program Files (x86)"}));
}

TEST(Avest, NothingInstalled) {
  testenv::World world;
  AvestInfo a = DetectAvest();
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Detail, "not found");
  EXPECT_EQ(a.CTAURL, "https://" + hosts::CCDownload() + "/programs/avest");
  EXPECT_TRUE(a.Path.empty() && a.Version.empty());
  EXPECT_FALSE(a.Outdated || a.FromReg || a.HasCSP);
  EXPECT_EQ(OpenAvPCM().error().text(), "AvPCM не найден — установите комплект Авест");
}

TEST(Avest, RegistryOnlyAndProviderWithRegistry) {
  testenv::World world;
  reg::Key key{reg::Hive::LocalMachine, "SOFTWARE\\Avest", reg::View::Force64};
  // A damaged value under the key changes nothing: only the key is looked at.
  ASSERT_TRUE(reg::SetBinary(key, "Version", std::string("\xFF\x00\x01", 3)).has_value());
  // The key alone makes OK true, yet no component counts as found, so Path falls back to the key's
  // name.
  AvestInfo a = DetectAvest();
  EXPECT_TRUE(a.OK);
  EXPECT_TRUE(a.FromReg);
  EXPECT_FALSE(a.HasCSP);
  EXPECT_EQ(a.Detail, "CSP (реестр)");
  EXPECT_EQ(a.Path, "HKLM\\SOFTWARE\\Avest");

  auto csp = world.Put(world.pf86(), "Avest/AvCSPBel/AvCSP.dll");
  a = DetectAvest();
  EXPECT_TRUE(a.HasCSP);
  EXPECT_TRUE(a.FromReg);
  EXPECT_EQ(a.CSPPath, base::PathU8(csp));
  EXPECT_EQ(a.Path, a.CSPPath);
  EXPECT_TRUE(a.Detail.starts_with("CSP ")) << a.Detail;
  EXPECT_EQ(a.Detail.find("реестр"), std::string::npos);
}

TEST(Avest, FixedPathsWinThenTheWalkFindsOthers) {
  testenv::World world;
  // Fixed paths: root-major, the first root's hit wins.
  world.Put(world.pf86(), "Avest/AvPCM/AvPCM.exe");
  auto first = world.Put(world.pf(), "Avest/AvPCM_nces/AvPCMBel.exe");
  EXPECT_EQ(DetectAvest().PCMPath, base::PathU8(first));

  testenv::World other;
  auto walked = other.Put(other.pf(), "Avest for NCES/PCM/AvPCM_new.exe");
  // This name and the next carry the provider's name but do not end in .dll, so the walk must pass
  // over them and still find AVCSP64.DLL, whatever its case.
  other.Put(other.pf(), "Avest/zz/avcsp.txt");
  other.Put(other.pf(), "Avest/zz/avcsp");
  auto dll = other.Put(other.pf(), "Авест/x/AVCSP64.DLL");
  AvestInfo a = DetectAvest();
  EXPECT_EQ(a.PCMPath, base::PathU8(walked));
  EXPECT_EQ(a.CSPPath, base::PathU8(dll));
  EXPECT_FALSE(a.HasPlugin);
  EXPECT_TRUE(a.OK);
  EXPECT_FALSE(a.FromReg);
}

// A shell open that fails names the shell's result and the system's own text
// for it; the Edge start that falls back to the shell says the same after the
// start's own error.
TEST(ShellFailures, CarryTheSystemsText) {
  testenv::World w;
  sys::testing::InterceptShell(true);
  // The system's texts: Windows' own on Windows (Wine words some of them
  // differently), the same Windows texts in the stand-in.
#ifndef _WIN32
  EXPECT_EQ(sys::SystemErrorText(2), "The system cannot find the file specified.");
#endif
  struct Case {
    int code;
    // Kept apart from the code because the text must come from this error: result 31 is explained
    // by 1155, and -5 by 5.
    std::uint32_t lastError;  // what ShellExecute left as the thread's error
  } cases[] = {{2, 2}, {31, 1155}, {-5, 5}};
  for (const auto& c : cases) {
    sys::testing::ClearShellCalls();
    sys::testing::FailNextShellExecute(c.code);
    auto st = shellExecuteOpen(base::PathU8(w.root() / "Обновить СОС.lnk"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "ShellExecute=" + std::to_string(c.code) + " (" + sys::SystemErrorText(c.lastError) + ")");
  }
  sys::testing::ClearShellCalls();
  sys::testing::FailNextShellExecute(2);
  // The program does not exist, so the direct start fails first, and the armed failure then stops
  // the shell fallback; both errors must survive, in that order.
  auto st = LaunchEdgeProfile(base::PathU8(w.root() / "missing" / "msedge.exe"), base::PathU8(w.root() / "profile"),
                              "https://portal.example/", "Orvid", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Start: ")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("; ShellExecute=2 (" + sys::SystemErrorText(2) + ")")) << st.error().text();
  sys::testing::ClearShellCalls();
  sys::testing::InterceptShell(false);
}

}  // namespace
}  // namespace orvid::resources
