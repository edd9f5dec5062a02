#include "internal/platform/session.h"

#include <gtest/gtest.h>

namespace orvid::platform {
namespace {

using namespace std::chrono_literals;

TEST(Binding, MadeTrimmedAndBoundOnlyWhole) {
  auto c = std::make_shared<const Client>(Client{"http://127.0.0.1:9", NewHTTPClient(0s)});
  Binding b = MakeBinding(c, " http://127.0.0.1:9 ", " dev-1\t", "\ntok-1 ");
  EXPECT_EQ(b.apiURL, "http://127.0.0.1:9");
  EXPECT_EQ(b.deviceID, "dev-1");
  EXPECT_EQ(b.deviceToken, "tok-1");
  EXPECT_TRUE(b.Bound());
  EXPECT_FALSE(MakeBinding(c, "", "  ", "tok-1").Bound()) << "blanks are no device ID";
  EXPECT_FALSE(MakeBinding(nullptr, "", "dev-1", "tok-1").Bound()) << "no client";
  // As stored, blanks and all: bound only with both halves beside blanks.
  EXPECT_TRUE((Binding{nullptr, "", " dev-1 ", "tok-1"}.HasCredential()));
  EXPECT_FALSE((Binding{nullptr, "", " \t", "tok-1"}.HasCredential()));
  EXPECT_FALSE((Binding{c, "", "dev-1", "\r\n"}.Bound()));
  EXPECT_TRUE(b.SameAs(MakeBinding(c, "", "dev-1", "tok-1")));
  auto other = std::make_shared<const Client>(Client{"http://127.0.0.1:9", NewHTTPClient(0s)});
  EXPECT_FALSE(b.SameAs(MakeBinding(other, "", "dev-1", "tok-1"))) << "another client";
  EXPECT_FALSE(b.SameAs(MakeBinding(c, "", "dev-1", "tok-2")));
}

// Sequences of Replace and ClearIf: what is current after each step.
TEST(BindingHolder, ReplaceAndClearIfSequences) {
  struct Step {
    char op;        // 'R': Replace with token; 'C': ClearIf the binding of an earlier step
    std::string token;
    int of = -1;    // for 'C': the step whose returned binding is cleared
    bool cleared = false;
    std::string current;  // token current afterwards; empty: none
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"replace, then clear it", {{'R', "a", -1, false, "a"}, {'C', "", 0, true, ""}}},
      {"a late clear of a replaced binding does nothing",
       {{'R', "a", -1, false, "a"}, {'R', "b", -1, false, "b"}, {'C', "", 0, false, "b"}, {'C', "", 1, true, ""}}},
      {"the same credential again is a new generation",
       {{'R', "a", -1, false, "a"}, {'R', "a", -1, false, "a"}, {'C', "", 0, false, "a"}}},
      {"a clear twice clears once", {{'R', "a", -1, false, "a"}, {'C', "", 0, true, ""}, {'C', "", 0, false, ""}}},
      {"a cleared binding's clear leaves the next one",
       {{'R', "a", -1, false, "a"}, {'C', "", 0, true, ""}, {'R', "b", -1, false, "b"}, {'C', "", 0, false, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindingHolder h;
    EXPECT_FALSE(h.Current());
    std::vector<std::shared_ptr<const Binding>> made;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.op == 'R') {
        made.push_back(h.Replace(MakeBinding(nullptr, "", "dev", s.token)));
        EXPECT_EQ(made.back()->deviceToken, s.token);
      } else {
        made.push_back(nullptr);
        EXPECT_EQ(h.ClearIf(*made.at(s.of)), s.cleared);
      }
      auto cur = h.Current();
      EXPECT_EQ(cur ? cur->deviceToken : std::string(), s.current);
    }
  }
  // A value not from the holder never clears it.
  BindingHolder h;
  h.Replace(MakeBinding(nullptr, "", "dev", "a"));
  EXPECT_FALSE(h.ClearIf(MakeBinding(nullptr, "", "dev", "a")));
  EXPECT_TRUE(h.Current());
}

}  // namespace
}  // namespace orvid::platform
