/*
 * Checks the workplace lock, the progress record and which cached detections a finished operation
 * drops. The state is shared by the whole process, so each test begins with a testenv::World; the
 * first one relies on finding an empty record and a free lock.
 */
#include "internal/resources/lock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/resources/test_env.h"

namespace orvid::resources {
namespace {

TEST(Workplace, ProgressRecordAndLock) {
  testenv::World world;
  InstallProgress zero = WorkplaceProgressSnapshot();
  EXPECT_FALSE(zero.Busy);
  EXPECT_EQ(zero.Percent, 0);
  EXPECT_TRUE(zero.Kit.empty() && zero.Action.empty() && zero.Stage.empty() && zero.Message.empty());

  // A kit installation holds the lock; a second operation is refused and the
  // record keeps showing the first.
  WorkplaceLease kit = WorkplaceLease::TryTake();
  ASSERT_TRUE(kit);
  setInstallProgress({true, "avtoken", "crypto-avtoken", 30, "download", "Скачиваю AvToken"});
  // The refused lease is a temporary that is destroyed at once. Its destructor must not unlock, or
  // the direct attempt on the next line would succeed.
  EXPECT_FALSE(WorkplaceLease::TryTake());
  EXPECT_FALSE(TryLockWorkplace());
  EXPECT_EQ(WorkplaceProgressSnapshot().Action, "crypto-avtoken");

  // Released when the task ends, also by an exception.
  try {
    // The move empties kit, so unwinding destroys moved and releases the lock, and kit's own
    // destructor has nothing left to free.
    WorkplaceLease moved = std::move(kit);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(WorkplaceLocked());
  WorkplaceLease next = WorkplaceLease::TryTake();
  EXPECT_TRUE(next);
  next.Release();
  next.Release();  // once only
  EXPECT_FALSE(WorkplaceLocked());

  std::vector<InstallProgress> seen;
  ProgressFunc cb = [&](const InstallProgress& p) { seen.push_back(p); };
  setWorkplaceBusy("configure", 40, "sos", "СОС…");
  reportProgress(cb);
  setWorkplaceError("configure", "нет сети");
  reportProgress(cb);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Busy);
  EXPECT_EQ(seen[0].Kit, "configure");
  EXPECT_EQ(seen[0].Action, "configure");
  EXPECT_EQ(seen[0].Percent, 40);
  EXPECT_FALSE(seen[1].Busy);
  EXPECT_EQ(seen[1].Percent, 0);
  EXPECT_EQ(seen[1].Stage, "error");
  EXPECT_EQ(WorkplaceProgressSnapshot().Message, "нет сети");  // stays until the next operation
  reportProgress(nullptr);
}

TEST(Workplace, DoneDropsDetectionsButNotEdge) {
  testenv::World world;
  std::atomic<int> avest{0}, sos{0}, edge{0};
  FactProviders p;
  p.findEdge = [&]() -> base::Result<EdgeInfo> {
    ++edge;
    return EdgeInfo{"msedge.exe", 120};
  };
  resources::testing::SetFactProviders(p);
  resources::testing::SetDetectors([&] { ++avest; return AvestInfo{}; }, [&] { ++sos; return sosDetect{}; });
  (void)SnapshotFacts();
  (void)SnapshotFacts();
  // Two snapshots but three calls in all: each detector ran once, and the second snapshot came
  // from the cache.
  EXPECT_EQ(avest + sos + edge, 3);
  setWorkplaceDone("browser-apply", "готово");
  InstallProgress d = WorkplaceProgressSnapshot();
  EXPECT_FALSE(d.Busy);
  EXPECT_EQ(d.Percent, 100);
  EXPECT_EQ(d.Stage, "done");
  (void)SnapshotFacts();
  EXPECT_EQ(avest, 2);
  EXPECT_EQ(sos, 2);
  // Still 1 while the other two rose to 2: the Edge result outlives setWorkplaceDone.
  EXPECT_EQ(edge, 1);
}

}  // namespace
}  // namespace orvid::resources
