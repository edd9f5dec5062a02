// The update coordinator's state: the rollout queue, when to look again, the
// one check that runs at a time with those who wait for it, and the wish to
// elevate for an apply.
//
// It has its own lock, taken after the App's mu (a caller may hold mu), and
// calls its inputs, the check it runs and the release's steps, only outside
// that lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::updates {

using Time = base::MonoTime;  // Time{}: never
using Duration = base::Duration;

// What one update check gives: the result map for the job report and the
// window, the error when it failed (the map then holds "error" and whatever
// was known by then), and what it found or did, for the callers.
struct Outcome {
  nlohmann::json result = nlohmann::json::object();
  std::optional<base::Error> err;
  enum class State { kNone, kAvailable, kDeferred, kNeedsElevation, kElevationPending, kApplied };
  State state = State::kNone;  // kNone: no update offered
  bool offered() const { return state != State::kNone; }
};

// One check's view of the release, given by the App for each run: what the
// coordinator cannot know by itself (the manifest, the session, the rights,
// the files). The coordinator decides the order and the outcome.
class Release {
 public:
  virtual ~Release() = default;
  // The offer read into out.result; false: none offered. An error: cannot tell.
  virtual base::Result<bool> Read(Outcome& out) = 0;
  // An offer the caller only looks at (no apply).
  virtual void Announce() = 0;
  // An engineer's session is on: an automatic apply waits.
  virtual bool SessionActive() = 0;
  enum class Elevation { kNotNeeded, kPending, kRefused };
  // Asks for rights the apply needs; on kRefused `missing` says which.
  virtual Elevation Elevate(std::string& missing) = 0;
  // Stages and puts the release in place (the map gets what it did).
  virtual base::Status Apply(Outcome& out) = 0;
};
using ReleaseFactory = std::function<std::unique_ptr<Release>()>;

class Coordinator {
 public:
  // ----- The rollout queue.
  // Queues `latest`, due `delay` after it was first announced: another window
  // for the same version moves the apply inside that window counted from the
  // first announcement, never from now (two disagreeing announcers would
  // otherwise postpone it for ever). False when it was queued so already.
  bool Queue(const std::string& latest, Duration window, Duration delay, Time now);
  void ClearQueue();
  Time ApplyAt() const;
  // An inbound session holds a due apply back until `until`; the next check
  // comes at the short interval.
  void Defer(Time until, Time now);

  // ----- When to look.
  void Checked(Time now);
  // The periodic check is due: every `interval`, every `retry` after a failed
  // attempt or while an apply is overdue. When due it counts as started now.
  bool TakePeriodic(Time now, Duration interval, Duration retry);
  void SetRetrySoon(bool soon);
  // True for the first caller only: one fleet supervisor per process.
  bool StartFleet();

  // ----- One check at a time.
  // Runs check(force), unless a check runs: then the caller waits for that
  // one's outcome. A run that was not forced and did not apply an offered
  // update is run again forced when a waiter forced, and the waiters get
  // that outcome; those who come during the rerun get it too. A check that
  // throws gives a failed outcome ("update check panic: ...").
  Outcome RunOne(bool force, const std::function<Outcome(bool apply)>& check);
  bool Running() const;
  // One check and, when `apply`, the apply of what it found, through the
  // release `begin` gives. No factory, or none made: a failed outcome.
  Outcome CheckOnce(bool apply, const ReleaseFactory& begin);

  // ----- Elevation.
  // Set while the user or the platform asked for this update (a prompt may come).
  void AllowElevation(bool on);
  bool ElevationAllowed() const;
  // Versions whose elevation was refused or could not start in this process.
  bool Declined(const std::string& version) const;
  void Decline(const std::string& version);

  // For tests: the state as it is.
  struct Look {
    std::string latest;
    Time applyAt{}, seenAt{}, lastCheckAt{};
    Duration window{};
    bool running = false, retrySoon = false, fleetStarted = false;
    std::size_t waiters = 0;
  };
  Look Snapshot() const;
  void SetApplyAtForTesting(Time at);

 private:
  struct Waiter;
  mutable std::mutex mu_;
  bool running_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool allowElevation_ = false;
  Time lastCheckAt_{};
  bool retrySoon_ = false;
  bool fleetStarted_ = false;
  std::string latest_;
  Time applyAt_{};
  Duration window_{};
  Time seenAt_{};  // when latest_ was first announced: applyAt_ counts from here
  std::vector<std::string> declined_;
};

}  // namespace orvid::updates
