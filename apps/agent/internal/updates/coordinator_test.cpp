#include "internal/updates/coordinator.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvid::updates {
namespace {

using namespace std::chrono_literals;

// The check runs outside the coordinator's lock (it may look at the
// coordinator), and whoever joins during the forced rerun gets the rerun's
// outcome, as the forcing waiter does; the caller that ran first gets its own.
TEST(Coordinator, ForcedRerunReachesWaitersThatCameDuringIt) {
  Coordinator c;
  std::atomic<int> runs{0};
  std::future<Outcome> forcing, late;
  auto check = [&](bool apply) {
    ++runs;
    EXPECT_TRUE(c.Running());
    if (!apply) {
      forcing = std::async(std::launch::async, [&] { return c.RunOne(true, [](bool) { return Outcome{}; }); });
    } else {
      late = std::async(std::launch::async, [&] { return c.RunOne(false, [](bool) { return Outcome{}; }); });
    }
    while (c.Snapshot().waiters != 1) {
    }
    Outcome o;
    o.result = {{"applied", apply}};
    o.state = apply ? Outcome::State::kApplied : Outcome::State::kAvailable;
    return o;
  };
  Outcome mine = c.RunOne(false, check);
  EXPECT_EQ(mine.result["applied"], false);
  EXPECT_EQ(forcing.get().result["applied"], true);
  EXPECT_EQ(late.get().result["applied"], true);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(c.Snapshot().waiters, 0u);
}

// A forced run, an applied one, a failed one or one that found nothing is
// not run again for a forcing waiter.
TEST(Coordinator, NoRerunUnlessAnOfferWasLeftUnapplied) {
  struct Case {
    const char* name;
    bool force;
    Outcome::State state;
    bool failed;
  } cases[] = {
      {"forced already", true, Outcome::State::kAvailable, false},
      {"applied", false, Outcome::State::kApplied, false},
      {"failed", false, Outcome::State::kAvailable, true},
      {"nothing offered", false, Outcome::State::kNone, false},
  };
  for (const Case& k : cases) {
    Coordinator c;
    int runs = 0;
    std::future<Outcome> waiter;
    Outcome mine = c.RunOne(k.force, [&](bool) {
      ++runs;
      waiter = std::async(std::launch::async, [&] { return c.RunOne(true, [](bool) { return Outcome{}; }); });
      while (c.Snapshot().waiters != 1) {
      }
      Outcome o;
      o.state = k.state;
      if (k.failed) o.err = base::Error("offline");
      o.result = {{"run", runs}};
      return o;
    });
    EXPECT_EQ(runs, 1) << k.name;
    EXPECT_EQ(waiter.get().result, mine.result) << k.name;
  }
}

TEST(Coordinator, QueueDeferralAndThePeriodicCheck) {
  Coordinator c;
  const Time t0 = Time{} + 1000h;
  EXPECT_TRUE(c.Queue("9.0.0", 1h, 10min, t0));
  EXPECT_FALSE(c.Queue("9.0.0", 1h, 20min, t0 + 1min)) << "queued so already";
  EXPECT_EQ(c.ApplyAt(), t0 + 10min);
  // A session holds it back; the first sighting stays the anchor.
  c.Defer(t0 + 12min, t0 + 10min);
  EXPECT_EQ(c.ApplyAt(), t0 + 12min);
  EXPECT_TRUE(c.Snapshot().retrySoon);
  EXPECT_EQ(c.Snapshot().seenAt, t0);
  EXPECT_TRUE(c.Queue("9.0.0", 2h, 30min, t0 + 13min));
  EXPECT_EQ(c.ApplyAt(), t0 + 30min);

  c.SetRetrySoon(false);
  c.ClearQueue();
  EXPECT_EQ(c.ApplyAt(), Time{});
  EXPECT_TRUE(c.TakePeriodic(t0, 300s, 120s));
  EXPECT_FALSE(c.TakePeriodic(t0 + 299s, 300s, 120s));
  EXPECT_TRUE(c.TakePeriodic(t0 + 300s, 300s, 120s));
  c.SetRetrySoon(true);
  EXPECT_FALSE(c.TakePeriodic(t0 + 419s, 300s, 120s));
  EXPECT_TRUE(c.TakePeriodic(t0 + 420s, 300s, 120s));
  EXPECT_TRUE(c.StartFleet());
  EXPECT_FALSE(c.StartFleet());
}

// A check that throws is a failed check: the coordinator is not left
// "running" (which would hold every job but the update for good), a waiter
// gets the failure, and the next check runs.
TEST(Coordinator, ACheckThatThrowsLeavesNothingRunning) {
  Coordinator c;
  std::future<Outcome> waiter;
  Outcome o = c.RunOne(false, [&](bool) -> Outcome {
    waiter = std::async(std::launch::async, [&] { return c.RunOne(false, [](bool) { return Outcome{}; }); });
    while (c.Snapshot().waiters != 1) {
    }
    throw std::runtime_error("manifest parser broke");
  });
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->text(), "update check panic: manifest parser broke");
  EXPECT_FALSE(c.Running());
  Outcome w = waiter.get();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->text(), o.err->text());
  Outcome next = c.RunOne(false, [](bool) {
    Outcome ok;
    ok.state = Outcome::State::kAvailable;
    return ok;
  });
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.state, Outcome::State::kAvailable);
}

// A release whose every answer is set by the case, recording the steps asked.
struct ScriptedRelease : Release {
  base::Result<bool> offer = true;
  bool session = false, throws = false;
  Elevation elevation = Elevation::kNotNeeded;
  base::Status applied = base::Ok();
  std::string* steps;
  explicit ScriptedRelease(std::string* s) : steps(s) {}
  base::Result<bool> Read(Outcome& out) override {
    *steps += "read ";
    out.result["latest"] = "9.0.0";
    return offer;
  }
  void Announce() override { *steps += "announce "; }
  bool SessionActive() override {
    *steps += "session ";
    return session;
  }
  Elevation Elevate(std::string& missing) override {
    *steps += "elevate ";
    missing = "нужны права администратора";
    return elevation;
  }
  base::Status Apply(Outcome& out) override {
    *steps += "apply";
    if (throws) throw std::runtime_error("disk gone");
    out.result["killed_siblings"] = 0;
    return applied;
  }
};

// The coordinator runs the release's steps in their order and decides the
// outcome's state from their answers; a step it never got fails the check.
TEST(Coordinator, CheckOnceDecidesTheStateFromTheSteps) {
  using S = Outcome::State;
  using E = Release::Elevation;
  struct Case {
    const char* name;
    bool apply, userAsked;
    std::function<void(ScriptedRelease&)> set;
    S state;
    const char* err;  // nullptr: none
    const char* steps;
    const char* flag;  // a map key set true, or nullptr
  } cases[] = {
      {"manifest unreadable", true, false, [](auto& r) { r.offer = base::Fail("offline"); }, S::kNone, "offline",
       "read ", nullptr},
      {"nothing offered", true, false, [](auto& r) { r.offer = false; }, S::kNone, nullptr, "read ", nullptr},
      {"only a look", false, false, [](auto&) {}, S::kAvailable, nullptr, "read announce ", nullptr},
      {"session on, automatic", true, false, [](auto& r) { r.session = true; }, S::kDeferred, nullptr,
       "read session ", "deferred"},
      {"session on, the user asked", true, true, [](auto& r) { r.session = true; }, S::kApplied, nullptr,
       "read elevate apply", "applied"},
      {"elevation asked for", true, false, [](auto& r) { r.elevation = E::kPending; }, S::kElevationPending,
       nullptr, "read session elevate ", "elevation_pending"},
      {"elevation refused", true, false, [](auto& r) { r.elevation = E::kRefused; }, S::kNeedsElevation,
       "нужны права администратора", "read session elevate ", "needs_elevation"},
      {"apply failed", true, false, [](auto& r) { r.applied = base::Fail("checksum"); }, S::kAvailable, "checksum",
       "read session elevate apply", nullptr},
      {"applied", true, false, [](auto&) {}, S::kApplied, nullptr, "read session elevate apply", "applied"},
  };
  for (const Case& k : cases) {
    Coordinator c;
    c.AllowElevation(k.userAsked);
    std::string steps;
    Outcome o = c.CheckOnce(k.apply, [&] {
      auto r = std::make_unique<ScriptedRelease>(&steps);
      k.set(*r);
      return r;
    });
    EXPECT_EQ(o.state, k.state) << k.name;
    EXPECT_EQ(steps, k.steps) << k.name;
    if (k.err) {
      ASSERT_TRUE(o.err) << k.name;
      EXPECT_EQ(o.err->text(), k.err) << k.name;
      EXPECT_EQ(o.result["error"], k.err) << k.name;
    } else {
      EXPECT_FALSE(o.err) << k.name << ": " << o.err->text();
    }
    if (k.flag) {
      EXPECT_EQ(o.result.value(k.flag, false), true) << k.name;
    }
  }

  Coordinator c;
  Outcome none = c.CheckOnce(true, {});
  ASSERT_TRUE(none.err) << "no release steps given";
  EXPECT_EQ(none.state, Outcome::State::kNone);

  // A step that throws inside the single flight leaves nothing running.
  std::string steps;
  Outcome thrown = c.RunOne(true, [&](bool apply) {
    return c.CheckOnce(apply, [&] {
      auto r = std::make_unique<ScriptedRelease>(&steps);
      r->throws = true;
      return r;
    });
  });
  ASSERT_TRUE(thrown.err);
  EXPECT_EQ(thrown.err->text(), "update check panic: disk gone");
  EXPECT_FALSE(c.Running());
}

}  // namespace
}  // namespace orvid::updates
