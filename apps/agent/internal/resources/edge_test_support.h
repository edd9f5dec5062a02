// Drives the fake browser (tests/fakes/edge) for the launch tests: its start
// log, direct starts, and natively the windows it records in its profile.
#pragma once

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/edge.h"
#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::resources::edgetest {

// One line of the fake's log: the pid, then the arguments, separated by tabs.
struct Start {
  int pid = 0;
  std::vector<std::string> args;
};

// Sets the fake's environment for as long as the object lives, so processes must be started after
// it is constructed. The window source holds a pointer to the object, which is why it cannot be
// copied and why the destructor removes the source.
class FakeEdge {
 public:
  explicit FakeEdge(const std::filesystem::path& root)
      : log_(root / "fake-edge.log"),
        log_env_("ORVID_FAKE_EDGE_LOG", base::PathU8(log_)),
        life_env_("ORVID_FAKE_EDGE_LIFETIME_MS", "30000") {
#ifndef _WIN32
    resources::testing::SetEdgeWindowSource([this] { return Windows(); });
#endif
  }
  ~FakeEdge() {
    for (const auto& s : Starts()) (void)sys::KillTree(s.pid);
    resources::testing::SetEdgeWindowSource(nullptr);
  }
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  static std::string exe() {
#ifdef _WIN32
    // Turns a slash path into a drive path: "/b/edge.exe" becomes "Z:\b\edge.exe".
    return "Z:" + base::ReplaceAll(ORVID_FAKE_EDGE_EXE, "/", "\\");
#else
    return ORVID_FAKE_EDGE_EXE;
#endif
  }

  // Reads the whole log again on each call; a log not yet written gives an empty list.
  std::vector<Start> Starts() const {
    std::vector<Start> out;
    std::ifstream f(log_, std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
      auto parts = base::Split(line, "\t");
      if (parts.empty() || parts[0].empty()) continue;
      Start s;
      s.pid = std::stoi(parts[0]);
      s.args.assign(parts.begin() + 1, parts.end());
      out.push_back(std::move(s));
    }
    return out;
  }

  // Starts the fake with these arguments and waits until it has logged.
  int StartDirect(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      // 16 is the length of "--user-data-dir=".
      if (a.starts_with("--user-data-dir=")) std::filesystem::create_directories(base::U8Path(a.substr(16)));
    }
    // Counted before the start, so that the new line is recognised by the count changing.
    const size_t before = Starts().size();
    sys::Command cmd;
    cmd.program = exe();
    cmd.args = args;
    auto p = sys::Start(cmd);
    if (!p) return 0;
    const int pid = p->pid();
    (void)p->Release();
    // Waits at most 100 × 50 ms, 5 s; the pid is returned even if no line came.
    for (int i = 0; i < 100 && Starts().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Give a window time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
  }

  // A listed pid without a command line counts as ended.
  static bool Alive(int pid) {
    auto list = sys::ListProcesses();
    if (!list) return false;
    for (const auto& p : *list) {
      if (p.pid == pid) return p.command_line && !p.command_line->empty();
    }
    return false;
  }

  static void Kill(int pid) {
    (void)sys::KillTree(pid);
    // Waits up to 3 s for the process to go, so the next step does not meet it still ending.
    for (int i = 0; i < 60 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  // Natively a "window" is a line in the profile's fake-edge.windows.
  std::vector<EdgeWindow> Windows() const {
    // Several starts may share a profile; the set has each folder read once.
    std::set<std::string> dirs;
    for (const auto& s : Starts()) {
      for (const auto& a : s.args) {
        if (a.starts_with("--user-data-dir=")) dirs.insert(a.substr(16));
      }
    }
    std::vector<EdgeWindow> out;
    for (const auto& d : dirs) {
      std::ifstream f(base::U8Path(d) / "fake-edge.windows");
      std::string line;
      std::uintptr_t n = 0;
      while (std::getline(f, line)) {
        ++n;
        if (line.empty()) continue;
        const int pid = std::stoi(line);
        if (Alive(pid)) out.push_back({(static_cast<std::uintptr_t>(pid) << 16) + n, pid});
      }
    }
    return out;
  }

  // Must stay declared before log_env_, which is initialised from it.
  std::filesystem::path log_;
  orvid::testing::ScopedEnv log_env_;
  orvid::testing::ScopedEnv life_env_;
};

}  // namespace orvid::resources::edgetest
