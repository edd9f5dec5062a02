/*
 * Sends every time reading in this namespace's helpers through one atomic pointer, which holds the
 * real clock until a test swaps it.
 */
#include "internal/base/clock.h"

namespace orvid::base {
namespace {
class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now() + kMonoOffset; }
};
RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};
}  // namespace

Clock& SystemClock() { return *g_clock.load(std::memory_order_acquire); }
WallTime Now() { return SystemClock().Now(); }
MonoTime MonoNow() { return SystemClock().Mono(); }
// The release store pairs with the acquire load in SystemClock. The pointer is not owned, so an
// installed clock must outlive its use.
void SetClockForTesting(Clock* clock) { g_clock.store(clock ? clock : &g_real, std::memory_order_release); }

}  // namespace orvid::base
