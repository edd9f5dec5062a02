// Time comes from a Clock so tests can move it by hand.
//
// Two readings: the wall clock, for what is shown or sent (log lines, RFC 3339
// times, dates that must outlive a restart), and the monotonic clock, for every
// duration, throttle, back-off, debounce and cache age. The wall clock can be
// set back by hours (a time sync, a user fixing the time, a restored VM); the
// monotonic one never goes back, so an interval measured on it still runs.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace orvid::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// Added to every real monotonic reading: a zero stamp (MonoTime{}) then lies
// decades before any reading, however short the uptime, as a zero wall time
// does.
inline constexpr auto kMonoOffset = std::chrono::hours(24 * 365 * 50);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
};

// The process clock: the real system clock unless a test installed another.
Clock& SystemClock();
WallTime Now();
// Monotonic time: compare two readings, never show one. MonoTime{} lies
// decades before any reading, so a zero stamp reads as "long ago".
MonoTime MonoNow();
// Installs a clock for the whole process (tests only); nullptr restores the real one.
void SetClockForTesting(Clock* clock);

// A hand-moved clock. Advance moves both readings; SetWall (or Set) moves the
// wall clock alone, as a time sync or a user would, so a test can set the wall
// clock back an hour and show that intervals still run.
class FakeClock : public Clock {
 public:
  // The monotonic reading starts where the real one stands, so a test that
  // stamped on the real clock before installing this one never goes back.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1735689600)))
      : now_(start), mono_(std::chrono::steady_clock::now() + kMonoOffset) {}
  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  MonoTime Mono() const override {
    std::lock_guard lk(mu_);
    return mono_;
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // The wall clock only; the monotonic reading stays where it is.
  void Set(WallTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void SetWall(WallTime t) { Set(t); }

 private:
  mutable std::mutex mu_;
  WallTime now_;
  MonoTime mono_;
};

}  // namespace orvid::base
