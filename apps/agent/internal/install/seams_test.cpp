#include "internal/install/seams.h"

#include <gtest/gtest.h>

namespace orvid::install {
namespace {

// The installation applies the machine-wide policies it is given where the
// program is put together, and none before.
TEST(Seams, MachinePoliciesAreTheWiredOnes) {
  EXPECT_TRUE(seams().applyMachinePolicies());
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
  EXPECT_TRUE(seams().applyMachinePolicies());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvid::install
