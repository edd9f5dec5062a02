/*
 * Checks quoting, splitting and the two together on any platform. Fixed tables pin the exact text
 * of each direction, then the shared argument lists go through build and split and must come back
 * unchanged.
 */
#include "internal/base/cmdline.h"

#include <gtest/gtest.h>

#include "internal/base/cmdline_cases_test.h"

namespace orvid::base {
namespace {

using V = std::vector<std::string>;

// Backslashes double only before a quote: two of them and a quote become 2 * 2 + 1 = 5 backslashes
// and the quote. In "a\b c" the single one stays single.
TEST(Cmdline, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"C:\\Program Files\\Orvid\\", R"("C:\Program Files\Orvid\\")"},
      {"a\"b", R"("a\"b")"},
      {"\\\\server\\share\\", R"(\\server\share\)"},
      {"x\\\\\"y", R"("x\\\\\"y")"},
      {"a\\b c", R"("a\b c")"},
      {"tab\there", "\"tab\there\""},
      {"Привет мир", "\"Привет мир\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.want) << c.in;
}

// In the run of four quotes the first opens, the third is literal and closes, and the fourth opens
// again, so the blank and x join the same argument.
TEST(Cmdline, SplitFollowsCommandLineToArgvW) {
  struct Case {
    const char* line;
    V want;
  } cases[] = {
      {R"("C:\Program Files\x.exe" a b)", {"C:\\Program Files\\x.exe", "a", "b"}},
      {R"(C:\x\"y z)", {"C:\\x\\\"y", "z"}},  // no escapes in the program name
      {R"("a b"c d)", {"a b", "c", "d"}},
      {R"(p a\\\"b "c\\" d\e)", {"p", "a\\\"b", "c\\", "d\\e"}},
      {"p  \t x\t\ty  ", {"p", "x", "y"}},
      {R"(p "" "a""b")", {"p", "", "a\"b"}},
      {R"(p """" x)", {"p", "\" x"}},  // a third quote in a run is literal
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {" lead", {"", "lead"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.want) << c.line;
}

TEST(Cmdline, BuildThenSplitGivesTheSameList) {
  for (const V& args : CommandLineRoundTripCases()) {
    std::string line = BuildWindowsCommandLine(args);
    EXPECT_EQ(SplitWindowsCommandLine(line), args) << line;
  }
  // A quote cannot be part of a program path.
  EXPECT_EQ(BuildWindowsCommandLine({"C:\\a\"b.exe", "x"}), "C:\\ab.exe x");
}

}  // namespace
}  // namespace orvid::base
