/*
 * Runs named functions on detached threads and keeps a multiset of the names still running,
 * guarded by one mutex. TryGo records the name before it starts the thread; the thread body
 * catches whatever fn throws, passes it to Report, and removes the name as its last step, which
 * wakes WaitTasks. Go wraps TryGo and sends a failed start to the same handler as an escaped
 * exception.
 */
#include "internal/base/task.h"
#include "internal/base/try_go.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <map>
#include <set>

#include "internal/base/thread_start.h"

namespace orvid::base {
namespace {
std::mutex g_mu;
std::function<void(const std::string&, const std::string&)> g_handler;
std::multiset<std::string> g_names;  // g_mu: one entry per running task
std::condition_variable g_ended;

void Started(const std::string& name) {
  std::lock_guard lk(g_mu);
  g_names.insert(name);
}
void Ended(const std::string& name) {
  {
    std::lock_guard lk(g_mu);
    // Erasing by iterator removes one entry; erasing by name would drop every running task that
    // shares it.
    if (auto it = g_names.find(name); it != g_names.end()) g_names.erase(it);
  }
  g_ended.notify_all();
}

void Report(const std::string& name, const std::string& what) {
  std::function<void(const std::string&, const std::string&)> h;
  {
    // The handler is copied out and called with g_mu free, so it can call RunningTasks or
    // SetTaskFailureHandler without deadlock.
    std::lock_guard lk(g_mu);
    h = g_handler;
  }
  if (h) {
    try {
      h(name, what);
      return;
    } catch (...) {
    }
  }
  // Reached when no handler is set or when the handler itself threw.
  std::fprintf(stderr, "task %s: uncaught: %s\n", name.c_str(), what.c_str());
}
}  // namespace

void SetTaskFailureHandler(std::function<void(const std::string&, const std::string&)> h) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(h);
}

int RunningTasks() {
  std::lock_guard lk(g_mu);
  return static_cast<int>(g_names.size());
}

bool WaitTasks(int n, std::chrono::nanoseconds within) {
  std::unique_lock lk(g_mu);
  // The count is tested before the first sleep, so a call with enough tasks already finished
  // returns at once. n = 0 waits for all of them.
  return g_ended.wait_for(lk, within, [n] { return static_cast<int>(g_names.size()) <= n; });
}

std::vector<std::string> RunningTaskNames() {
  std::lock_guard lk(g_mu);
  return {g_names.begin(), g_names.end()};
}

#ifdef ORVID_TEST_BUILD
namespace testing {
std::mutex g_fail_mu;
std::map<std::string, int> g_fail_starts;  // g_fail_mu
void FailThreadStarts(const std::string& name, int n) {
  std::lock_guard lk(g_fail_mu);
  g_fail_starts[name] = n;
}
bool TakeFailure(const std::string& name) {
  std::lock_guard lk(g_fail_mu);
  auto it = g_fail_starts.find(name);
  if (it == g_fail_starts.end() || it->second <= 0) return false;
  --it->second;
  return true;
}
}  // namespace testing
#endif

Status TryGo(std::string name, std::function<void()> fn) {
#ifdef ORVID_TEST_BUILD
  if (testing::TakeFailure(name)) return Fail("cannot start thread: test failure");
#endif
  // Counted before the thread exists, so a WaitTasks call right after TryGo cannot miss the task.
  // A failed start takes the entry back below.
  Started(name);
  std::string why;
  const bool started = StartDetachedThread(
      [name, fn = std::move(fn)]() mutable {
        try {
          fn();
        } catch (const std::exception& e) {
          Report(name, e.what());
        } catch (...) {
          Report(name, "unknown exception");
        }
        // Destroys what fn captured before the task counts as ended, so a waiter that sees it gone
        // can rely on those captures being released.
        fn = nullptr;
        Ended(name);
      },
      &why);
  if (!started) {
    Ended(name);
    return Fail("cannot start thread: " + why);
  }
  return Ok();
}

void Go(std::string name, std::function<void()> fn) {
  // name is copied into TryGo, so it is still valid for the report, which runs on the caller's
  // thread.
  if (auto st = TryGo(name, std::move(fn)); !st) Report(name, st.error().text());
}

}  // namespace orvid::base
