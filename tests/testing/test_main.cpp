// Entry point of every unit-test program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/task.h"
#include "internal/sys/process.h"

namespace {

// The program runs all its tests in one process, so one test that hangs
// would hold every later one: past its limit the program ends, naming the
// test and the tasks still running. The watch is never freed: its thread
// waits on it until the process ends.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::string name;
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::seconds limit{};

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (name.empty()) {
        cv.wait(lk);
        continue;
      }
      const auto until = deadline;
      if (cv.wait_until(lk, until) != std::cv_status::timeout || name.empty() || deadline != until) continue;
      std::string tasks;
      for (const auto& n : orvid::base::RunningTaskNames()) tasks += (tasks.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "\n[  HUNG    ] %s still running after %lld s (tasks: %s)\n", name.c_str(),
                   static_cast<long long>(limit.count()), tasks.empty() ? "none" : tasks.c_str());
      std::fflush(stderr);
      std::fflush(stdout);
#ifdef _WIN32
      // Time for the Wine launcher to take the thread stacks.
      std::this_thread::sleep_for(std::chrono::seconds(15));
#endif
      orvid::sys::ExitNow(124);
    }
  }
};

class HangWatch : public ::testing::EmptyTestEventListener {
 public:
  explicit HangWatch(std::chrono::seconds limit) : w_(new Watch) {
    w_->limit = limit;
    std::thread([w = w_] { w->Run(); }).detach();
  }

 private:
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::lock_guard lk(w_->mu);
    w_->name = std::string(t.test_suite_name()) + "." + t.name();
    w_->deadline = std::chrono::steady_clock::now() + w_->limit;
    w_->cv.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lk(w_->mu);
    w_->name.clear();
    w_->cv.notify_all();
  }

  Watch* w_;
};

std::chrono::seconds CaseLimit() {
  if (const char* v = std::getenv("ORVID_TEST_CASE_TIMEOUT")) {
    const long s = std::strtol(v, nullptr, 10);
    if (s > 0) return std::chrono::seconds(s);
  }
  return std::chrono::seconds(150);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(CaseLimit()));
  const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
  // As the agent ends: a task a test left running (a login's background
  // work) must not meet the runtime's teardown of statics under it, which
  // crashed such a task on a destroyed mutex after every test had passed.
  orvid::sys::ExitNow(rc);
#else
  return rc;  // natively LeakSanitizer, where enabled, checks at exit
#endif
}
