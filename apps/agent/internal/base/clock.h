// Time comes from a Clock so tests can move it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace orvid::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
};

// The process clock: the real system clock unless a test installed another.
Clock& SystemClock();
WallTime Now();
// Installs a clock for the whole process (tests only); nullptr restores the real one.
void SetClockForTesting(Clock* clock);

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1735689600))) : now_(start) {}
  WallTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  void Set(WallTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  WallTime now_;
};

}  // namespace orvid::base
