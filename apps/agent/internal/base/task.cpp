#include "internal/base/task.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace orvid::base {
namespace {
std::mutex g_mu;
std::function<void(const std::string&, const std::string&)> g_handler;
std::atomic<int> g_running{0};

void Report(const std::string& name, const std::string& what) {
  std::function<void(const std::string&, const std::string&)> h;
  {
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
  std::fprintf(stderr, "task %s: uncaught: %s\n", name.c_str(), what.c_str());
}
}  // namespace

void SetTaskFailureHandler(std::function<void(const std::string&, const std::string&)> h) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(h);
}

int RunningTasks() { return g_running.load(); }

void Go(std::string name, std::function<void()> fn) {
  g_running.fetch_add(1);
  try {
    std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        Report(name, e.what());
      } catch (...) {
        Report(name, "unknown exception");
      }
      fn = nullptr;
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    g_running.fetch_sub(1);
    Report(name, std::string("cannot start thread: ") + e.what());
  }
}

}  // namespace orvid::base
