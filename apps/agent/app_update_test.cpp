/*
 * Drives the App's update path through replaceable hooks and a fake clock, so queueing, checking
 * and applying are tested without a real server or rollout-long waits. The manifest hook decides
 * which version is on offer, checkForUpdateFn stands in for the check itself, and updateSleepFn
 * for the sleeps of the update loops. Outcomes are read back from updateCoordinator, which holds
 * the queued version, its apply time and the callers waiting on a run, and from the log. The
 * concurrency tests hold a run behind a promise until the coordinator reports the expected
 * waiters, and release it after that.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app_test_fixture.h"
#include "internal/selfupdate/selfupdate.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;

class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The base SetUp has to come first, since app_ is used right below. Time moves only when a
    // test advances clock_, so exact comparisons of apply times hold.
    base::SetClockForTesting(&clock_);
    app_->cfg.APIURL = "http://127.0.0.1:1";  // nothing listens: no real check leaves the test
  }
  void TearDown() override {
    // The clock pointer is global and points into this fixture, so it is reset before the fixture
    // goes; a later test would otherwise read a destroyed clock.
    base::SetClockForTesting(nullptr);
    AppTest::TearDown();
  }
  // The manifest offers version; an update is due when it is newer.
  void Offer(const std::string& version, std::int64_t window = 0) {
    // Captured by value: the hook is called long after Offer has returned.
    app_->updateManifestCheckFn = [version, window](const net::Client&, const std::string&, const std::string& cur)
        -> base::Result<selfupdate::CheckResult> {
      selfupdate::CheckResult r;
      r.manifest.Version = version;
      r.manifest.RolloutWindowSec = window;
      // The comparison uses the version the App passes in, so offering the App's own version
      // yields a manifest with no update due.
      r.update = selfupdate::NeedsUpdate(cur, version);
      return r;
    };
  }
  std::string Pending() { return app_->updateCoordinator.Snapshot().latest; }
  Time ApplyAt() { return app_->updateCoordinator.ApplyAt(); }
  base::FakeClock clock_;
};

TEST_F(UpdateTest, QueueKeepsItsTimeAndAnchorsToFirstSighting) {
  app_->noteUpdateAvailable("9.0.0", 0, "");
  EXPECT_EQ(Pending(), "9.0.0");
  EXPECT_EQ(ApplyAt(), clock_.Mono());  // no device ID: delay 0

  const std::string dev = "dev-42";
  const Time seen = clock_.Mono();
  app_->noteUpdateAvailable("9.0.1", 0, dev);
  Time first = ApplyAt();
  // A window of 0 is taken as one hour, which the Snapshot check below confirms; the device ID
  // then picks this device's fixed delay inside that hour.
  auto d1h = selfupdate::RolloutDelay(dev, 1h);
  EXPECT_EQ(first, seen + d1h);
  EXPECT_LT(first - seen, 3600s);
  EXPECT_EQ(app_->updateCoordinator.Snapshot().window, Duration(1h));
  clock_.Advance(10min);
  app_->noteUpdateAvailable("9.0.1", 30, dev);  // the same 1-hour window
  EXPECT_EQ(ApplyAt(), first);
  // Announcers disagreeing on the window: the apply time moves within the
  // window, counted from the first sighting, never from now.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(10min);
    // The announced windows run 7200, 3600, 7200, 3600, 7200, so the last one is two hours. By
    // then the clock stands 60 minutes past seen (10 + 5 × 10), yet the expected time is still
    // counted from seen.
    app_->noteUpdateAvailable("9.0.1", i % 2 ? 3600 : 7200, dev);
  }
  EXPECT_EQ(ApplyAt(), seen + selfupdate::RolloutDelay(dev, 7200s));

  // An older version, one that is no version number, an empty one and the running one all withdraw
  // the queued update.
  for (const char* v : {"0.0.1", "unknown", "", platform::Version().c_str()}) {
    // Queued anew for each case, so that an empty queue afterwards is the work of the next call
    // and not left over from the previous case.
    app_->noteUpdateAvailable("9.0.1", 0, dev);
    app_->noteUpdateAvailable(v, 0, dev);
    EXPECT_EQ(Pending(), "") << v;
    EXPECT_EQ(ApplyAt(), Time{}) << v;
  }
}

TEST_F(UpdateTest, SingleFlightGivesEveryCallerTheOneResult) {
  std::promise<void> release;
  // A shared_future lets more than one run wait on the gate, so a wrongly started second run shows
  // up in the runs count and not as a future error.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  app_->checkForUpdateFn = [&](bool apply) {
    ++runs;
    gate.wait();
    UpdateOutcome o;
    o.result = {{"current", "x"}, {"update", false}, {"apply", apply}};
    return o;
  };
  // This caller must own the run before the others ask, hence the wait for runs to leave 0 before
  // they are launched.
  auto a = std::async(std::launch::async, [&] { return app_->CheckForUpdate(true); });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::future<base::Result<ResultMap>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&] { return app_->CheckForUpdate(true); }));
  // The gate opens only once three callers are registered as waiters. A caller arriving after the
  // run had ended would start a run of its own and make runs 2.
  while (app_->updateCoordinator.Snapshot().waiters != 3) {
  }
  release.set_value();
  auto ra = a.get();
  ASSERT_TRUE(ra);
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *ra);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(app_->updateCoordinator.Running());
}

TEST_F(UpdateTest, PanicReachesEveryWaiterAndClearsTheGuard) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  app_->checkForUpdateFn = [&](bool) -> UpdateOutcome {
    ++runs;
    gate.wait();
    // The exception leaves the hook on the thread that owns the run; it must come back as an error
    // value both there and at the waiter.
    throw std::runtime_error("boom");
  };
  auto a = std::async(std::launch::async, [&] { return app_->CheckForUpdate(true); });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  auto b = std::async(std::launch::async, [&] { return app_->CheckForUpdate(true); });
  while (app_->updateCoordinator.Snapshot().waiters != 1) {
  }
  release.set_value();
  // The owner and the waiter get the same text: the fixed prefix followed by what() of the
  // exception.
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update check panic: boom");
  }
  EXPECT_FALSE(app_->updateCoordinator.Running());
  // The old hook would throw again, so it is replaced before the guard is tried once more.
  app_->checkForUpdateFn = [](bool) { return UpdateOutcome{}; };
  EXPECT_TRUE(app_->CheckForUpdate(true));  // the guard is free again
}

TEST_F(UpdateTest, UnforcedRunIsRepeatedForAForcingWaiter) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Guarded by m, because the hook may run on either caller's thread while the test thread polls
  // the list.
  std::vector<bool> applies;
  std::mutex m;
  app_->checkForUpdateFn = [&](bool apply) {
    {
      std::lock_guard lk(m);
      applies.push_back(apply);
    }
    // Once released the gate stays open, so the repeated run passes straight through.
    gate.wait();
    UpdateOutcome o;
    o.result = {{"update", true}, {"applied", apply}};
    o.state = apply ? UpdateOutcome::State::kApplied : UpdateOutcome::State::kAvailable;
    return o;
  };
  auto a = std::async(std::launch::async, [&] { return app_->CheckForUpdate(false); });
  // The lock is dropped at the end of each round, which lets the hook get in to add its entry.
  for (;;) {
    std::lock_guard lk(m);
    if (!applies.empty()) break;
  }
  auto b = std::async(std::launch::async, [&] { return app_->CheckForUpdate(true); });
  while (app_->updateCoordinator.Snapshot().waiters != 1) {
  }
  release.set_value();
  // The unforced caller keeps the result of its own run, while the forcing waiter cannot use it
  // and has the check run again with apply set: first false, then true.
  EXPECT_EQ((*a.get())["applied"], false);
  EXPECT_EQ((*b.get())["applied"], true);
  EXPECT_EQ(applies, (std::vector<bool>{false, true}));
}

TEST_F(UpdateTest, DueApplyWaitsForAnInboundSession) {
  Offer("9.0.0");
  int checks = 0;
  app_->checkForUpdateFn = [&](bool) {
    ++checks;
    UpdateOutcome o;
    o.result = {{"update", true}, {"applied", true}};
    o.state = UpdateOutcome::State::kApplied;
    return o;
  };
  bool session = true;
  app_->inboundSessionFn = [&] { return session; };
  // The update is due at once, but the open session pushes it back: no check runs, the call
  // reports false and the apply time becomes now plus 120 s.
  EXPECT_FALSE(app_->applyUpdateIfAvailableOpts("periodic"));
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(ApplyAt(), clock_.Mono() + 120s);
  EXPECT_TRUE(app_->updateCoordinator.Snapshot().retrySoon);
  // The attempt still counts as a check, as the manifest was read before the session stopped it.
  EXPECT_EQ(app_->updateCoordinator.Snapshot().lastCheckAt, clock_.Mono());
  EXPECT_NE(Log().find("update deferred — inbound session active (periodic)"), std::string::npos);
  // Before the deferral is over the attempt only reports the queue.
  session = false;
  clock_.Advance(60s);
  EXPECT_TRUE(app_->applyUpdateIfAvailableOpts("periodic"));
  EXPECT_EQ(checks, 0);
  // 60 + 61 = 121 s after the deferral, just past its 120 s, so this attempt goes through to the
  // check and empties the queue.
  clock_.Advance(61s);
  EXPECT_TRUE(app_->applyUpdateIfAvailableOpts("periodic"));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Pending(), "");
  EXPECT_NE(Log().find("self-update applied (periodic/rollout)"), std::string::npos);
}

// The rollout, the check and the apply read one manifest.
TEST_F(UpdateTest, OneManifestRequestPerApply) {
  int manifests = 0;
  app_->updateManifestCheckFn = [&](const net::Client&, const std::string&, const std::string& cur)
      -> base::Result<selfupdate::CheckResult> {
    ++manifests;
    selfupdate::CheckResult r;
    r.manifest.Version = "9.0.0";
    r.update = selfupdate::NeedsUpdate(cur, "9.0.0");
    return r;
  };
  app_->inboundSessionFn = [] { return false; };
  // The offer has no download address: the apply fails once it has begun.
  EXPECT_FALSE(app_->applyUpdateIfAvailableOpts("periodic"));
  // This line shows that the apply was really reached; without it a count of 1 could just mean
  // that the attempt ended early.
  EXPECT_NE(Log().find("self-update apply current="), std::string::npos) << Log();
  EXPECT_EQ(manifests, 1);
}

TEST_F(UpdateTest, AttemptOutcomes) {
  // The fields result, state and err are what the faked check returns; want is the attempt's
  // return value, and queue_kept says whether 9.0.0 is still queued afterwards.
  struct Case {
    const char* name;
    ResultMap result;
    UpdateOutcome::State state;
    bool err;
    bool want;
    bool queue_kept;
  } cases[] = {
      {"failed", ResultMap::object(), UpdateOutcome::State::kNone, true, false, true},
      {"elevation pending", {{"update", true}, {"elevation_pending", true}}, UpdateOutcome::State::kElevationPending,
       false, true, true},
      {"not applied", {{"update", true}, {"latest", "9.0.0"}}, UpdateOutcome::State::kAvailable, false, false, true},
      {"nothing due after all", {{"update", false}}, UpdateOutcome::State::kNone, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer("9.0.0");
    app_->checkForUpdateFn = [&](bool) {
      UpdateOutcome o;
      o.result = c.result;
      o.state = c.state;
      if (c.err) o.err = base::Error("manifest 502: bad gateway");
      return o;
    };
    // A pending elevation counts as success but keeps the queue, since nothing is installed yet. A
    // failed or unapplied update returns false and stays queued for a later try; a check that
    // finds nothing due returns true and drops the entry.
    EXPECT_EQ(app_->applyUpdateIfAvailableOpts("fleet-supervisor"), c.want);
    EXPECT_EQ(Pending() == "9.0.0", c.queue_kept);
    // The next case must not inherit this one's queued version or apply time.
    app_->clearUpdateQueue();
  }
  app_->updateManifestCheckFn = [](const net::Client&, const std::string&, const std::string&) -> base::Result<selfupdate::CheckResult> {
    return base::Fail("dial tcp: connection refused");
  };
  EXPECT_FALSE(app_->applyUpdateIfAvailableOpts("periodic"));
  EXPECT_NE(Log().find("update check (periodic): dial tcp: connection refused"), std::string::npos);
  // The manifest now offers the running version, so the queued 9.0.0 is stale: the attempt
  // succeeds by dropping it.
  Offer(platform::Version());
  app_->noteUpdateAvailable("9.0.0", 0, "");
  EXPECT_TRUE(app_->applyUpdateIfAvailableOpts("periodic"));
  EXPECT_EQ(Pending(), "");
}

TEST_F(UpdateTest, CoordinatorTimings) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    std::vector<Duration> sleeps;
    // Records the requested sleep and returns at once, as if it had run to its end.
    app_->updateSleepFn = [&](Duration d) {
      sleeps.push_back(d);
      return true;
    };
    app_->updateManifestCheckFn = [](const net::Client&, const std::string&, const std::string&) -> base::Result<selfupdate::CheckResult> {
      return base::Fail("offline");
    };
    {
      std::lock_guard lk(app_->mu);
      app_->quietStart = quiet;
    }
    (void)app_->updateCoordinator.StartFleet();  // the supervisor is tested on its own
    app_->runBackgroundUpdateCoordinator();
    // A quiet start moves the first check from 30 s to 120 s and shortens the next sleep to match:
    // 30 + 270 and 120 + 180 both come to 300 s.
    std::vector<Duration> want = quiet ? std::vector<Duration>{1500ms, 120s, 180s}
                                       : std::vector<Duration>{1500ms, 30s, 270s};
    EXPECT_EQ(sleeps, want);
  }
}

TEST_F(UpdateTest, SupervisorIntervalsFollowTheOutcome) {
  std::vector<Duration> sleeps;
  int n = 0;
  app_->updateSleepFn = [&](Duration d) {
    sleeps.push_back(d);
    // The fourth sleep returns false, which ends the supervisor's loop; it is recorded before that
    // and so still appears in the list.
    return ++n <= 3;
  };
  bool online = false;
  app_->updateManifestCheckFn = [&](const net::Client&, const std::string&, const std::string&) -> base::Result<selfupdate::CheckResult> {
    if (!online) {
      online = true;
      return base::Fail("offline");
    }
    return selfupdate::CheckResult{};
  };
  app_->runFleetUpdateSupervisor();
  // 90 s before the first check, 120 s after it fails, then 300 s after each check that succeeds.
  EXPECT_EQ(sleeps, (std::vector<Duration>{90s, 120s, 300s, 300s}));
  app_->runFleetUpdateSupervisor();  // runs once per process
  EXPECT_EQ(sleeps.size(), 4u);
}

// After the quit (a start sequence that goes on past it, a pairing that ends
// after it) the update loops start no more: they would outlive the App.
TEST_F(UpdateTest, NoUpdateLoopStartsAfterTheQuit) {
  int sleeps = 0;
  app_->updateSleepFn = [&](Duration) {
    ++sleeps;
    return false;
  };
  {
    std::lock_guard lk(app_->mu);
    // Puts the App into its state after the quit, under mu like its other shared fields.
    app_->doneCh = base::Signal::None();
  }
  app_->runBackgroundUpdateCoordinator();
  app_->runFleetUpdateSupervisor();
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(app_->updateCoordinator.Snapshot().fleetStarted);
}

TEST_F(UpdateTest, PeriodicCheckInterval) {
  std::atomic<int> checks{0};
  app_->updateManifestCheckFn = [&](const net::Client&, const std::string&, const std::string&) -> base::Result<selfupdate::CheckResult> {
    ++checks;
    return selfupdate::CheckResult{};
  };
  app_->maybePeriodicUpdateCheck();
  // The check runs as a background task, so the count is read only after the tasks have finished.
  WaitTasks();
  EXPECT_EQ(checks.load(), 1);
  clock_.Advance(299s);
  app_->maybePeriodicUpdateCheck();
  WaitTasks();
  EXPECT_EQ(checks.load(), 1);
  // 299 s were one second short; this makes the full 300 s since the last check.
  clock_.Advance(1s);
  app_->maybePeriodicUpdateCheck();
  WaitTasks();
  EXPECT_EQ(checks.load(), 2);
  app_->updateCoordinator.SetApplyAtForTesting(clock_.Mono() - 1s);  // an apply is overdue: the short interval
  clock_.Advance(120s);
  app_->maybePeriodicUpdateCheck();
  WaitTasks();
  EXPECT_EQ(checks.load(), 3);
}

// A bound agent's checks go through its platform client (one kept-alive
// pool); before a binding a check still has a client to go through.
TEST_F(UpdateTest, ChecksGoThroughThePlatformClient) {
  std::vector<const net::ClientOptions*> pools;
  app_->updateManifestCheckFn = [&](const net::Client& http, const std::string&, const std::string&)
      -> base::Result<selfupdate::CheckResult> {
    // The address of the client's options serves as its identity: the same address means the same
    // client and so the same connection pool.
    pools.push_back(&http.options());
    return selfupdate::CheckResult{};
  };
  EXPECT_TRUE(app_->applyUpdateIfAvailableOpts("periodic"));
  ASSERT_EQ(pools.size(), 1u);
  app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  const net::ClientOptions* own = &app_->client->HTTP.options();
  // (The first check's client is gone by now: its address may be reused.)
  EXPECT_TRUE(app_->applyUpdateIfAvailableOpts("periodic"));
  // Calls the check directly, showing that it picks the same client as the periodic attempt above.
  EXPECT_FALSE(app_->checkForUpdate(false).err);
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[1], own);
  EXPECT_EQ(pools[2], own);
}

}  // namespace
}  // namespace orvid::agent::testing
