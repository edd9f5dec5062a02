// Native stand-in: there is no system proxy configuration but what a test set.
#include <mutex>
#include <thread>

#include "internal/net/sysproxy.h"

namespace orvid::net::sysproxy {

namespace {
// Guards all the variables below, since the code under test may call from several threads.
std::mutex mu;
SystemProxySettings settings;
std::optional<std::string> auto_answer;
int read_calls = 0, auto_calls = 0;
std::chrono::milliseconds auto_delay{0};
}  // namespace

SystemProxySettings Read() {
  std::lock_guard lk(mu);
  ++read_calls;
  return settings;
}

std::optional<std::string> AutoProxyFor(const std::string&, const std::string&, bool, std::chrono::milliseconds) {
  std::chrono::milliseconds delay;
  {
    // The delay is copied and the lock dropped before sleeping, so a slow answer does not block
    // Read or the setters. The call is counted before the sleep, the answer read after it.
    std::lock_guard lk(mu);
    ++auto_calls;
    delay = auto_delay;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lk(mu);
  return auto_answer;
}

void SetAutoDelayForTesting(std::chrono::milliseconds d) {
  std::lock_guard lk(mu);
  auto_delay = d;
}

void SetForTesting(const SystemProxySettings& s, std::optional<std::string> answer) {
  std::lock_guard lk(mu);
  settings = s;
  auto_answer = std::move(answer);
  // Counting starts anew with each setup; auto_delay keeps its value.
  read_calls = auto_calls = 0;
}

int ReadCallsForTesting() {
  std::lock_guard lk(mu);
  return read_calls;
}

int AutoCallsForTesting() {
  std::lock_guard lk(mu);
  return auto_calls;
}

}  // namespace orvid::net::sysproxy
