#include "internal/install/seams.h"

#include <gtest/gtest.h>

namespace orvid::install {
namespace {

// The installation applies the machine-wide policies it is given where the
// program is put together; with none wired it reports a failure, not success.
TEST(Seams, MachinePoliciesAreTheWiredOnes) {
  auto unwired = seams().applyMachinePolicies();
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().text(), "machine policies: not wired in this program");
  int calls = 0;
  SetMachinePolicies([&calls] {
    ++calls;
    return base::Fail("policies: denied");
  });
  auto st = seams().applyMachinePolicies();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "policies: denied");
  EXPECT_EQ(calls, 1);
  SetMachinePolicies(nullptr);
  EXPECT_FALSE(seams().applyMachinePolicies());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvid::install
