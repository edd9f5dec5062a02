// The accept watch in the native build: there are no window events, only the
// safety timer (the stand-in's windows are what tests put there).
#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/signal.h"

namespace orvid::rustdesk {

void watchWindowEvents(const base::Signal& stop, std::string_view, std::chrono::nanoseconds safety,
                       std::chrono::nanoseconds, const std::function<void()>& look) {
  look();
  while (!stop.Wait(safety)) look();
}

}  // namespace orvid::rustdesk
