/*
 * Pins the path functions with literal inputs and results, from cleaning and splitting up to the
 * containment check. The tables run in a loop that prints the failing input, and the paths are
 * only text, so no such files need to exist.
 */
#include "internal/base/winpath.h"

#include <gtest/gtest.h>

namespace orvid::base {
namespace {

// Covers both root kinds: surplus ".." vanishes after "C:\" or a share, but survives in
// "C:a\..\..\b" and "a/../../b", which have no root to stop at.
TEST(WinPath, CleanKeepsRootsAndResolvesDots) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"c:/a//b/", "c:\\a\\b"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\a\\..\\..\\..", "\\\\server\\share\\"},
      {"//server/share/x/", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"a/../../b", "..\\b"},
      {"./", "."},
      {"", "."},
      {"\\a\\..\\..", "\\"},
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinClean(c.in), c.want) << c.in;
}

TEST(WinPath, JoinDirBaseExt) {
  EXPECT_EQ(WinJoin("C:\\Program Files", "Orvid\\agent.exe"), "C:\\Program Files\\Orvid\\agent.exe");
  EXPECT_EQ(WinJoin("C:\\a", "D:\\b"), "D:\\b");
  EXPECT_EQ(WinJoin("C:\\a", "\\b"), "C:\\b");
  EXPECT_EQ(WinJoin("C:\\a\\", "../b"), "C:\\b");
  EXPECT_EQ(WinJoin("", "x/y"), "x\\y");
  EXPECT_EQ(WinDir("C:\\a\\b.exe"), "C:\\a");
  EXPECT_EQ(WinDir("C:\\b.exe"), "C:\\");
  EXPECT_EQ(WinDir("b.exe"), ".");
  EXPECT_EQ(WinDir("\\\\srv\\share\\x"), "\\\\srv\\share\\");
  EXPECT_EQ(WinBase("C:\\a\\b.exe"), "b.exe");
  EXPECT_EQ(WinBase("C:/a/dir//"), "dir");
  EXPECT_EQ(WinBase("C:\\"), "\\");
  EXPECT_EQ(WinExt("C:\\a.d\\setup.EXE"), ".EXE");
  EXPECT_EQ(WinExt("C:\\a.d\\README"), "");
  EXPECT_TRUE(WinIsAbs("C:\\x"));
  EXPECT_TRUE(WinIsAbs("\\\\srv\\share\\x"));
  EXPECT_FALSE(WinIsAbs("C:x"));
  EXPECT_FALSE(WinIsAbs("\\x"));
  EXPECT_FALSE(WinIsAbs("x"));
}

TEST(WinPath, FoldedComparisons) {
  EXPECT_TRUE(WinEqualFold("C:\\Program Files\\Orvid\\agent.exe", "c:/program files/./ORVID/Agent.EXE"));
  // Needs case folding beyond ASCII, and cleaning drops the trailing backslash before the
  // comparison.
  EXPECT_TRUE(WinEqualFold("C:\\Пользователи\\ИВАН", "c:\\пользователи\\иван\\"));
  EXPECT_FALSE(WinEqualFold("C:\\a\\b", "C:\\a\\bb"));
  EXPECT_TRUE(WinHasPrefixFold("c:/A/b", "C:\\a"));
  // Cleaning reduces the prefix to "C:\a", so the two are equal.
  EXPECT_TRUE(WinHasPrefixFold("C:\\a", "C:\\a\\"));
  EXPECT_FALSE(WinHasPrefixFold("C:\\ab", "C:\\a"));
  EXPECT_TRUE(WinHasPrefixFold("C:\\x", "C:\\"));
}

// "..\root\x" leaves the root and comes back in another case, so it is accepted; "..\Root2\x" and
// "C:\Data\RootX\y" share only the leading letters and are refused.
TEST(WinPath, IsWithinRejectsEscapes) {
  const char* root = "C:\\Data\\Root";
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"file.txt", true},
      {"sub\\..\\file.txt", true},
      {"sub/deeper/x", true},
      {"c:/data/ROOT/x", true},
      {".", true},
      {"..\\Root2\\x", false},
      {"..\\root\\x", true},
      {"../../Windows/system32", false},
      {"sub\\..\\..\\x", false},
      {"C:\\Data\\RootX\\y", false},
      {"D:\\Data\\Root\\x", false},
      {"\\Windows", false},
      {"\\Data\\Root\\x", true},
      {"\\\\?\\C:\\Data\\Root\\..\\x", false},
      {"\\\\evil\\share\\x", false},
      {"x\\...\\y", false},
      {"x\\.. \\y", false},
      {"file.txt:stream", false},
      {"C:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(root, c.path), c.want) << c.path;
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a".
  EXPECT_FALSE(IsWithin(root, std::string_view("a\0b", 3)));
  EXPECT_FALSE(IsWithin("", "x"));
  EXPECT_TRUE(IsWithin("\\\\srv\\share\\dir", "a\\b"));
  // The first ".." removes dir and the second is dropped at the share root, leaving
  // "\\srv\share\other\b", which is outside dir.
  EXPECT_FALSE(IsWithin("\\\\srv\\share\\dir", "..\\..\\other\\b"));
}

}  // namespace
}  // namespace orvid::base
