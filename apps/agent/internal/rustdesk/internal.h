// Package-private helpers shared by the files of the remote-desktop package.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

namespace orvid::rustdesk {

inline void SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

// Non-empty and ASCII digits only.
inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void ResetBundleStateForTesting();
void ResetDetectStateForTesting();
void ResetIDStateForTesting();

}  // namespace orvid::rustdesk
