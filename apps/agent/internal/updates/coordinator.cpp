/*
 * Keeps the queue for a found update and makes sure that only one update check runs at a time.
 * RunOne lets the first caller run the check and makes later callers wait for a result, with a
 * second, applying run when one of them asked for it. CheckOnce is the sequence of a single check:
 * read the release, announce or apply it, and stop early for a session or for missing rights. The
 * shared fields are read and written under mu_, while the check itself runs without that lock.
 */
#include "internal/updates/coordinator.h"

#include <algorithm>
#include <future>

namespace orvid::updates {

struct Coordinator::Waiter {
  std::promise<Outcome> ch;
  bool force = false;
};

bool Coordinator::Queue(const std::string& latest, Duration window, Duration delay, Time now) {
  std::lock_guard lk(mu_);
  // The same version with the same window changes nothing, so a time set by Defer survives
  // repeated checks.
  if (latest_ == latest && applyAt_ != Time{} && window_ == window) return false;
  // The delay counts from when the version was first seen. Seen at 10:00 with 2 h it applies at
  // 12:00; a new window with 3 h, queued at 11:00, gives 13:00, not 14:00.
  if (latest_ != latest || applyAt_ == Time{} || seenAt_ == Time{}) seenAt_ = now;
  latest_ = latest;
  window_ = window;
  applyAt_ = seenAt_ + std::chrono::duration_cast<Time::duration>(delay);
  return true;
}

void Coordinator::ClearQueue() {
  std::lock_guard lk(mu_);
  latest_.clear();
  applyAt_ = Time{};
  seenAt_ = Time{};
}

Time Coordinator::ApplyAt() const {
  std::lock_guard lk(mu_);
  return applyAt_;
}

void Coordinator::Defer(Time until, Time now) {
  std::lock_guard lk(mu_);
  applyAt_ = until;
  if (seenAt_ == Time{}) seenAt_ = now;
  // Makes TakePeriodic use the retry interval until SetRetrySoon turns it off.
  retrySoon_ = true;
}

void Coordinator::Checked(Time now) {
  std::lock_guard lk(mu_);
  lastCheckAt_ = now;
}

bool Coordinator::TakePeriodic(Time now, Duration interval, Duration retry) {
  std::lock_guard lk(mu_);
  Duration wait = retrySoon_ ? retry : interval;
  // An update already due is also tried at the retry pace, even when retrySoon_ is off.
  if (applyAt_ != Time{} && applyAt_ <= now) wait = retry;
  if (now - lastCheckAt_ < wait) return false;
  // Stamped under the same lock as the test, so two callers cannot both take one turn.
  lastCheckAt_ = now;
  return true;
}

void Coordinator::SetRetrySoon(bool soon) {
  std::lock_guard lk(mu_);
  retrySoon_ = soon;
}

bool Coordinator::StartFleet() {
  std::lock_guard lk(mu_);
  // True for the first caller only; nothing here resets the flag.
  if (fleetStarted_) return false;
  fleetStarted_ = true;
  return true;
}

Outcome Coordinator::RunOne(bool force, const std::function<Outcome(bool apply)>& check) {
  std::future<Outcome> wait;
  {
    std::lock_guard lk(mu_);
    // Looking at running_ and joining the waiters is one locked step, so a waiter cannot slip in
    // after the last handover.
    if (running_) {
      auto w = std::make_shared<Waiter>();
      w->force = force;
      wait = w->ch.get_future();
      waiters_.push_back(w);
    } else {
      running_ = true;
    }
  }
  // Waits with mu_ released, because the running caller needs it to finish. For the same reason a
  // check must not call RunOne on its own coordinator: it would wait for itself.
  if (wait.valid()) return wait.get();

  // A check that throws is a failed check: the coordinator never stays
  // "running" (every job but the update would wait for good), and those who
  // wait get the failure.
  const auto guarded = [&check](bool apply) {
    std::string what;
    try {
      return check(apply);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    Outcome o;
    o.result = nullptr;
    o.err = base::Error("update check panic: " + what);
    return o;
  };
  Outcome mine = guarded(force);
  Outcome theirs = mine;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(mu_);
    waiters.swap(waiters_);
  }
  const bool want_force = std::any_of(waiters.begin(), waiters.end(), [](auto& w) { return w->force; });
  // A rerun makes sense only if this run did not apply, did not fail and found an update that a
  // waiter wants applied. The waiters then get the rerun's outcome, while this caller keeps its
  // own.
  if (!force && want_force && !mine.err && mine.offered() && mine.state != Outcome::State::kApplied)
    theirs = guarded(true);
  {
    std::lock_guard lk(mu_);
    // Those who came during the rerun get its outcome too, not silence.
    for (auto& w : waiters_) waiters.push_back(w);
    waiters_.clear();
    // Cleared in the same locked step that empties waiters_; otherwise someone could join in
    // between and never be answered.
    running_ = false;
  }
  for (auto& w : waiters) w->ch.set_value(theirs);
  return mine;
}

Outcome Coordinator::CheckOnce(bool apply, const ReleaseFactory& begin) {
  Outcome out;
  auto fail = [&out](base::Error e) -> Outcome& {
    // The text is taken before the error is moved away on the next line.
    out.result["error"] = e.text();
    out.err = std::move(e);
    return out;
  };
  // Read first: the user's request holds for this run whatever comes later.
  const bool explicit_request = ElevationAllowed();
  std::unique_ptr<Release> rel = begin ? begin() : nullptr;
  if (!rel) return fail(base::Error("update check: no release steps given"));
  auto offered = rel->Read(out);
  if (!offered) return fail(offered.error());
  // No update on offer is a normal result, not an error.
  if (!*offered) return out;
  out.state = Outcome::State::kAvailable;
  if (!apply) {
    rel->Announce();
    return out;
  }
  // An automatic update does not end the agent under an engineer's session.
  if (!explicit_request && rel->SessionActive()) {
    // The session is asked about only for automatic runs; an explicit request goes on regardless.
    out.result["deferred"] = true;
    out.state = Outcome::State::kDeferred;
    return out;
  }
  std::string missing;
  switch (rel->Elevate(missing)) {
    case Release::Elevation::kNotNeeded:
      break;
    // Pending rights end this run without an error, while a refusal is reported as a failure with
    // the missing text.
    case Release::Elevation::kPending:
      out.result["elevation_pending"] = true;
      out.state = Outcome::State::kElevationPending;
      return out;
    case Release::Elevation::kRefused:
      out.result["needs_elevation"] = true;
      out.state = Outcome::State::kNeedsElevation;
      return fail(base::Error(missing));
  }
  if (auto st = rel->Apply(out); !st) return fail(st.error());
  // Set only after Apply succeeded, since RunOne uses the state to decide on a rerun.
  out.result["applied"] = true;
  out.state = Outcome::State::kApplied;
  return out;
}

bool Coordinator::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void Coordinator::AllowElevation(bool on) {
  std::lock_guard lk(mu_);
  allowElevation_ = on;
}

bool Coordinator::ElevationAllowed() const {
  std::lock_guard lk(mu_);
  return allowElevation_;
}

bool Coordinator::Declined(const std::string& version) const {
  std::lock_guard lk(mu_);
  return std::find(declined_.begin(), declined_.end(), version) != declined_.end();
}

void Coordinator::Decline(const std::string& version) {
  std::lock_guard lk(mu_);
  // A version declined twice is stored twice, which does not change what Declined answers.
  declined_.push_back(version);
}

// Copies everything under one lock, so the values belong to the same moment.
Coordinator::Look Coordinator::Snapshot() const {
  std::lock_guard lk(mu_);
  Look l;
  l.latest = latest_;
  l.applyAt = applyAt_;
  l.seenAt = seenAt_;
  l.lastCheckAt = lastCheckAt_;
  l.window = window_;
  l.running = running_;
  l.retrySoon = retrySoon_;
  l.fleetStarted = fleetStarted_;
  l.waiters = waiters_.size();
  return l;
}

// Moves only the due time; the first-seen time and the queued version stay as they are.
void Coordinator::SetApplyAtForTesting(Time at) {
  std::lock_guard lk(mu_);
  applyAt_ = at;
}

}  // namespace orvid::updates
