#include "internal/singleinstance/singleinstance.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/helpers.h"

namespace orvid::singleinstance {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The stand-in's lock files live under a private root.
  orvid::testing::TempDir root_;
  orvid::testing::ScopedEnv env_{"ORVID_STANDIN_ROOT", root_.path().string()};
  void TearDown() override { ReleaseNow(); }
};

TEST_F(SingleInstanceTest, SecondAcquireFailsUntilReleased) {
  EXPECT_FALSE(Running());
  auto [release, ok] = Acquire();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(release);
  EXPECT_TRUE(Running());

  auto [release2, ok2] = Acquire();
  EXPECT_FALSE(ok2);
  EXPECT_FALSE(release2);

  release();
  release();  // again: nothing
  EXPECT_FALSE(Running());
  auto [release3, ok3] = Acquire();
  EXPECT_TRUE(ok3);
  release3();
}

TEST_F(SingleInstanceTest, ReleaseNowThenOldReleaseClosesOnce) {
  auto [first_release, ok] = Acquire();
  ASSERT_TRUE(ok);
  ReleaseNow();
  EXPECT_FALSE(Running());
  ReleaseNow();  // nothing held: nothing happens

  // The relaunch failed: take the lock again.
  auto [second_release, ok2] = Acquire();
  ASSERT_TRUE(ok2);
  // The first release function must not give back the new handle.
  first_release();
  EXPECT_TRUE(Running());
  EXPECT_FALSE(Acquire().second);
  second_release();
  EXPECT_FALSE(Running());
}

}  // namespace
}  // namespace orvid::singleinstance
