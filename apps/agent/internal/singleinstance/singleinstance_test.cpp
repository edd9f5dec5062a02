#include "internal/singleinstance/singleinstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/sys/env.h"
#include "internal/sys/test_child.h"
#include "testing/helpers.h"

namespace orvid::singleinstance {
namespace {

using namespace std::chrono_literals;

// Run as a child: reports what another agent process would see.
TEST(SingleInstanceChild, Run) {
  if (!sys::GetEnv(sys::testchild::kModeEnv)) GTEST_SKIP() << "only run as a child";
  bool running = Running();
  auto [release, ok] = Acquire();
  std::printf("running=%d\nacquired=%d\n", running ? 1 : 0, ok ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);
}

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

TEST_F(SingleInstanceTest, AnotherProcessIsKeptOut) {
  auto child = [] {
    auto r = sys::RunCapture(sys::testchild::SelfCommand("probe", {}, "SingleInstanceChild.Run"), 60s);
    EXPECT_TRUE(r) << r.error().text();
    return r ? sys::testchild::Field(r->output, "running") + sys::testchild::Field(r->output, "acquired") : "";
  };
  auto [release, ok] = Acquire();
  ASSERT_TRUE(ok);
  EXPECT_EQ(child(), "10");  // sees it held, cannot take it
  release();
  EXPECT_EQ(child(), "01");
}

}  // namespace
}  // namespace orvid::singleinstance
