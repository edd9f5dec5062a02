#include "internal/base/clock.h"

namespace orvid::base {
namespace {
class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  // A zero time stamp means "never": the offset puts it decades before any
  // reading, however short the uptime, as a zero wall time is.
  MonoTime Mono() const override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 50); }
};
RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};
}  // namespace

Clock& SystemClock() { return *g_clock.load(std::memory_order_acquire); }
WallTime Now() { return SystemClock().Now(); }
MonoTime MonoNow() { return SystemClock().Mono(); }
void SetClockForTesting(Clock* clock) { g_clock.store(clock ? clock : &g_real, std::memory_order_release); }

}  // namespace orvid::base
