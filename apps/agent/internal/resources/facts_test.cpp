#include "internal/resources/facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/task.h"
#include "internal/resources/readiness.h"
#include "internal/resources/test_env.h"
#include "internal/resources/ttl_cache.h"

namespace orvid::resources {
namespace {

using namespace std::chrono_literals;

// A world with counting detectors and an Edge provider, on a fake clock.
class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetClockForTesting(&clock);
    FactProviders p;
    p.findEdge = [this]() -> base::Result<EdgeInfo> {
      ++edgeRuns;
      if (!edgeFound) return base::Fail("msedge.exe not found");
      return EdgeInfo{"C:\\Edge\\msedge.exe", 120};
    };
    p.ieModeOK = [this](const std::string& id) {
      if (id == "eschf") ++collections;  // asked once per resource in each collection
      return id == "eschf";
    };
    resources::testing::SetFactProviders(p);
    resources::testing::SetDetectors(
        [this] {
          ++avestRuns;
          AvestInfo a;
          a.OK = true;
          a.Detail = "CSP 1";
          return a;
        },
        [this] {
          ++sosRuns;
          // The real loader reads the Avest cache while its own load runs.
          sosDetect d;
          d.OK = DetectAvestCached().OK;
          return d;
        });
  }
  void TearDown() override {
    EXPECT_TRUE(base::WaitTasks(0, 10s));
    base::SetClockForTesting(nullptr);
  }
  testenv::World world;
  base::FakeClock clock;
  std::atomic<int> avestRuns{0}, sosRuns{0}, edgeRuns{0}, collections{0};
  bool edgeFound = true;
};

TEST_F(FactsTest, StoreLivesThirtySecondsAndInvalidationSparesEdge) {
  MachineFacts a = SnapshotFacts();
  EXPECT_TRUE(a.IEModeOK);
  // Each resource by its own answer, not eschf's.
  EXPECT_TRUE(a.IEModeFor("eschf").ok);
  EXPECT_FALSE(a.IEModeFor("fszn").ok);
  EXPECT_FALSE(a.IEModeFor("mns").ok);
  EXPECT_EQ(a.Edge.Major, 120);
  clock.Advance(10s);
  EXPECT_EQ(SnapshotFacts().At, a.At);
  clock.Advance(21s);
  MachineFacts b = SnapshotFacts();
  EXPECT_NE(b.At, a.At);
  EXPECT_EQ(avestRuns, 1);  // 31 s: the 60 s detection caches still hold
  EXPECT_EQ(edgeRuns, 1);

  clock.Advance(1s);
  InvalidateFactStore();
  MachineFacts c = SnapshotFacts();
  EXPECT_NE(c.At, b.At);
  EXPECT_EQ(avestRuns, 2);
  EXPECT_EQ(sosRuns, 2);
  EXPECT_EQ(edgeRuns, 1);
  clock.Advance(600s);
  (void)FindEdgeCached();
  EXPECT_EQ(edgeRuns, 2);

  // Unbuilt providers are named, never guessed.
  EXPECT_TRUE(c.IsUnavailable(fact::kSecureBoot));
  EXPECT_FALSE(c.IsUnavailable(fact::kEdge));
}

TEST_F(FactsTest, MissingEdgeIsKeptAsAnErrorForTenMinutes) {
  edgeFound = false;
  auto e = FindEdgeCached();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "msedge.exe not found");
  MachineFacts f = collectMachineFacts();
  ASSERT_TRUE(f.EdgeErr.has_value());
  EXPECT_EQ(f.EdgeErr->text(), "msedge.exe not found");
  EXPECT_TRUE(f.Edge.Path.empty());
  edgeFound = true;
  clock.Advance(599s);
  EXPECT_FALSE(FindEdgeCached().has_value());
  clock.Advance(2s);
  EXPECT_TRUE(FindEdgeCached().has_value());
}

TEST_F(FactsTest, SimultaneousCallersShareOneLoad) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) ts.emplace_back([&] { ok += DetectAvestCached().OK ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(avestRuns, 1);
  // The revocation-list loader reads the Avest cache inside its own load.
  EXPECT_TRUE(DetectSOSUCDetailedCached().OK);
  EXPECT_EQ(avestRuns, 1);
}

TEST_F(FactsTest, ReadinessCacheFreshAndStaleAges) {
  (void)CheckReadinessCached("eschf", false);
  const int runs = avestRuns;
  // 31 s: past the fresh age and the fact store's, within the stale age.
  clock.Advance(31s);
  InvalidateAvestCache();  // an evaluation shows as a new detection
  (void)CheckReadinessCached(" ESCHF ", false);
  EXPECT_EQ(avestRuns, runs);
  (void)CheckReadinessCached("eschf", true);
  EXPECT_EQ(avestRuns, runs + 1);
}

// A collection or evaluation that began before an invalidation is handed to
// its caller but not kept: the next caller measures again.
TEST_F(FactsTest, WorkBegunBeforeAnInvalidationIsNotStored) {
  for (const bool viaReadiness : {false, true}) {
    SCOPED_TRACE(viaReadiness ? "readiness cache" : "fact store");
    resources::testing::ResetFactCaches();
    std::promise<void> entered, release;
    auto releasedF = release.get_future().share();
    std::atomic<bool> block{true};
    resources::testing::SetDetectors(
        [&] {
          ++avestRuns;
          if (block.exchange(false)) {
            entered.set_value();
            releasedF.wait();
          }
          AvestInfo a;
          a.OK = true;
          return a;
        },
        nullptr);
    auto slow = std::async(std::launch::async, [&] {
      if (viaReadiness) return CheckReadinessCached("eschf", false).Ready;
      return SnapshotFacts().Avest.OK;
    });
    entered.get_future().wait();
    InvalidateFactStore();  // e.g. the kit finished installing meanwhile
    release.set_value();
    (void)slow.get();
    const int runs = collections;
    if (viaReadiness) {
      (void)CheckReadinessCached("eschf", false);
    } else {
      (void)SnapshotFacts();
    }
    EXPECT_EQ(collections, runs + 1);
  }
}

// Cache ages run on the monotonic clock: a wall clock set back an hour does
// not keep old facts alive.
TEST_F(FactsTest, AgesSurviveAWallClockSetBack) {
  (void)CheckReadinessCached("eschf", false);
  const int runs = avestRuns;
  clock.SetWall(clock.Now() - 1h);
  clock.Advance(61s);
  // The readiness entry, the fact store and the Avest cache have all aged out.
  (void)CheckReadinessCached("eschf", false);
  EXPECT_EQ(avestRuns, runs + 1);
}

// A slow load does not hold the cache's lock: peeking readers get the last
// value at once, and the window's readiness never waits for a collection.
TEST(TtlCache, LoadRunsUnlockedAndInvalidationDiscardsAStaleLoad) {
  testenv::World world;
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ttlCache<int> c(60s);
  EXPECT_EQ(c.get([] { return 1; }), 1);
  c.invalidate();
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  auto slow = std::async(std::launch::async, [&] {
    return c.get([&] {
      entered.set_value();
      releasedF.wait();
      return 2;
    });
  });
  entered.get_future().wait();
  EXPECT_EQ(c.peek(), std::nullopt);  // invalidated: no old value handed out
  auto waiter = std::async(std::launch::async, [&] { return c.get([] { return 99; }); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // waits for the running load
  c.invalidate();  // the running load measured before this change
  release.set_value();
  EXPECT_EQ(slow.get(), 2);
  EXPECT_EQ(waiter.get(), 99);  // loaded again, not the stale result
  EXPECT_EQ(c.get([] { return 3; }), 99);
  clock.Advance(61s);
  EXPECT_EQ(c.peek(), 99);  // peek ignores age
  EXPECT_EQ(c.get([] { return 4; }), 4);
  // A loader that throws leaves the cache usable.
  c.invalidate();
  EXPECT_THROW(c.get([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(c.get([] { return 5; }), 5);
  base::SetClockForTesting(nullptr);
}

TEST_F(FactsTest, WindowReadinessNeverWaitsForACollection) {
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  std::atomic<bool> first{true};
  resources::testing::SetDetectors(
      [&] {
        if (first.exchange(false)) {
          entered.set_value();
          releasedF.wait();
        }
        AvestInfo a;
        a.OK = true;
        return a;
      },
      nullptr);
  auto slow = std::async(std::launch::async, [] { return SnapshotFacts(); });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  PrepReport r = CheckReadinessForView("eschf", true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.Status, "pending");
  EXPECT_FALSE(r.Ready);
  release.set_value();
  (void)slow.get();
  EXPECT_TRUE(base::WaitTasks(0, 10s));
  // Later views use the stored facts or the refreshed cache.
  EXPECT_NE(CheckReadinessForView("eschf", true).Status, "pending");
}

// A waiter of one refresh that starts another (the window asks again once
// told) is no reason to lose the newer refresh's waiters.
TEST_F(FactsTest, ARefreshStartedByAWaiterTellsItsOwnWaiters) {
  std::promise<void> told;
  auto second = [&] { told.set_value(); };
  auto first = [&] {
    InvalidateReadinessCache();
    (void)CheckReadinessForView("eschf", true, second);
  };
  (void)CheckReadinessForView("eschf", true, first);
  EXPECT_EQ(told.get_future().wait_for(10s), std::future_status::ready) << "the newer refresh's waiter was lost";
  EXPECT_TRUE(base::WaitTasks(0, 10s));
}

}  // namespace
}  // namespace orvid::resources
