#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/install/seams.h"
#include "internal/sys/process.h"

namespace orvid::install {
namespace {

using namespace std::chrono_literals;

bool Alive(int pid) {
#ifndef _WIN32
  // An ended process nobody reaps (an orphan where nothing reaps) stays listed.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return false;
#endif
  auto list = sys::ListProcesses();
  if (!list) return false;
  for (const auto& p : *list) {
    if (p.pid == pid) return true;
  }
  return false;
}

// Stopping another agent copy must not end what the user opened from it
// (a browser window with an unsaved form is a child of the agent).
TEST(RealSeams, TerminateEndsTheAgentAloneNotWhatItStarted) {
  sys::Command cmd;
#ifdef _WIN32
  cmd.program = "cmd.exe";
  cmd.args = {"/C", "ping -n 60 127.0.0.1 >NUL"};
#else
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 60 & wait"};
#endif
  auto p = sys::Start(cmd);
  ASSERT_TRUE(p) << p.error().text();
  int child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    auto list = sys::ListProcesses();
    ASSERT_TRUE(list);
    for (const auto& q : *list) {
      if (q.parent_pid == p->pid() && q.pid != p->pid()) child = q.pid;
    }
    if (child == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(child, 0) << "the started program never appeared";
  ASSERT_TRUE(RealSeams().terminate(p->pid()));
  ASSERT_TRUE(p->Wait(20s).value_or(false));
  // An ended process leaves the list a moment after the kill returned.
  bool survived = true;
  for (int i = 0; i < 25 && survived; ++i) {
    survived = Alive(child);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(survived) << "the program the agent had started was ended with it";
  (void)sys::KillProcess(child, 5s);
}

}  // namespace
}  // namespace orvid::install
