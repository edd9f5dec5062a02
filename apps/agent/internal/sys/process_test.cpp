#include "internal/sys/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/utf.h"
#include "internal/sys/named_mutex.h"
#include "internal/sys/test_child.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

using namespace std::chrono_literals;
using testchild::Field;
using testchild::SelfCommand;

void Out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// The child side of the tests below.
TEST(SysChild, Run) {
  auto mode = GetEnv(testchild::kModeEnv);
  if (!mode) GTEST_SKIP() << "only run as a child";
  if (*mode == "echo") {
    Out("to-stdout\n");
    std::fputs("to-stderr\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
  }
  if (*mode == "probe") {
    Out("pid=" + std::to_string(CurrentPid()) + "\n");
    Out("probe=" + GetEnv("ORVID_SYS_PROBE").value_or("<unset>") + "\n");
    Out("cwd=" + base::PathU8(std::filesystem::current_path()) + "\n");
    std::_Exit(0);
  }
  if (*mode == "sleep") {
    Out("pid=" + std::to_string(CurrentPid()) + "\n");
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  if (*mode == "grandchild") {
    // Leaves a sleeping grandchild holding the inherited output.
    auto p = Start(SelfCommand("sleep"));
    if (!p) std::_Exit(2);
    Out("grandchild=" + std::to_string(p->pid()) + "\n");
    (void)p->Release();
    std::_Exit(0);
  }
  if (*mode == "tree") {
    auto p = Start(SelfCommand("sleep"));
    if (!p) std::_Exit(2);
    Out("grandchild=" + std::to_string(p->pid()) + "\n");
    if (auto f = GetEnv("ORVID_SYS_PIDFILE")) {
      if (FILE* out = std::fopen(f->c_str(), "wb")) {
        std::fputs(std::to_string(p->pid()).c_str(), out);
        std::fclose(out);
      }
    }
    std::this_thread::sleep_for(60s);
    std::_Exit(0);
  }
  if (*mode == "mutex") {
    auto r = OpenNamedMutex(GetEnv("ORVID_SYS_MUTEX").value_or(""));
    const char* names[] = {"Created", "AlreadyExists", "AccessDenied", "Failed"};
    Out(std::string("state=") + names[static_cast<int>(r.state)] + "\n");
    std::_Exit(0);
  }
  if (*mode == "exit-now") {
    // A thread still busy on a mutex, and output still in stdio's buffer.
    static std::mutex mu;
    std::thread([] {
      for (;;) std::lock_guard lk(mu);
    }).detach();
    std::fputs("buffered\n", stdout);
    ExitNow(std::stoi(GetEnv("ORVID_SYS_EXIT_CODE").value_or("5")));
  }
  std::_Exit(99);
}

bool Alive(int pid) {
  auto list = ListProcesses();
  if (!list) return false;
  for (const auto& p : *list) {
    if (p.pid == pid) return true;
  }
  return false;
}

TEST(RunCapture, CombinesOutputAndExitCode) {
  auto r = RunCapture(SelfCommand("echo"), 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_NE(r->output.find("to-stdout"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("to-stderr"), std::string::npos) << r->output;
}

TEST(ExitNow, FlushesOutputAndEndsWithTheCodeUnderBusyThreads) {
  // 0 and any other code take different paths under Wine.
  for (int code : {0, 5}) {
    auto r = RunCapture(SelfCommand("exit-now", {{"ORVID_SYS_EXIT_CODE", std::to_string(code)}}), 60s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, code) << r->output;
    EXPECT_NE(r->output.find("buffered"), std::string::npos) << code << ": " << r->output;
  }
}

TEST(RunCapture, ExplicitEnvironmentAndWorkdir) {
  orvid::testing::TempDir dir;
  auto cmd = SelfCommand("probe", {{"ORVID_SYS_PROBE", "значение 1"}});
  cmd.workdir = dir.path();
  auto r = RunCapture(cmd, 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Field(r->output, "probe"), "значение 1");
  EXPECT_EQ(std::filesystem::weakly_canonical(base::U8Path(Field(r->output, "cwd"))),
            std::filesystem::weakly_canonical(dir.path()));
}

TEST(RunCapture, DeadlineKillsSleepingChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(SelfCommand("sleep"), 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(took, 20s);
  std::string pid = Field(r->output, "pid");
  ASSERT_FALSE(pid.empty()) << r->output;
  // The end is asynchronous: a loaded machine may list the child a moment longer.
  bool alive = true;
  for (int i = 0; i < 100 && (alive = Alive(std::stoi(pid))); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive) << "child outlived the deadline";
}

TEST(RunCapture, CancellationKillsChild) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(1s);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(SelfCommand("sleep"), 120s, ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().text();
}

TEST(RunCapture, GrandchildHoldingOutputDoesNotHang) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(SelfCommand("grandchild"), 60s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  std::string gc = Field(r->output, "grandchild");
  if (!gc.empty()) (void)KillTree(std::stoi(gc));
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(gc.empty()) << r->output;
}

TEST(Process, StartWaitKill) {
  auto p = Start(SelfCommand("sleep"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->pid(), 0);
  auto w = p->Wait(100ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_FALSE(p->ExitCode());
  ASSERT_TRUE(p->Kill());
  w = p->Wait(20s);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  EXPECT_TRUE(p->ExitCode());

  auto q = Start(SelfCommand("echo"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Wait(60s).value_or(false));
  EXPECT_EQ(q->ExitCode(), 3);
}

TEST(Process, MissingProgramIsAnError) {
  Command cmd;
  cmd.program = (std::filesystem::temp_directory_path() / "orvid-no-such-program.exe").string();
  auto p = Start(cmd);
  EXPECT_FALSE(p);
  auto r = RunCapture(cmd, 5s);
  EXPECT_FALSE(r);
}

TEST(Process, ListShowsThisProcess) {
  auto list = ListProcesses();
  ASSERT_TRUE(list) << list.error().text();
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  bool found = false;
  for (const auto& p : *list) {
    if (p.pid != CurrentPid()) continue;
    found = true;
    EXPECT_EQ(base::U8Path(p.image_path).filename(), exe->filename());
    ASSERT_TRUE(p.command_line);
    EXPECT_NE(p.command_line->find(exe->stem().string()), std::string::npos) << *p.command_line;
    // The copy's processes are told from other users' by this comparison.
    ASSERT_TRUE(p.session_id);
    EXPECT_EQ(p.session_id, CurrentSessionID());
  }
  EXPECT_TRUE(found);
}

// A process watched from the moment it is known. Windows hands a freed
// process ID to the next process or thread at once (Wine more so): only a
// handle held open keeps the ID from passing to another process meanwhile.
class PidWatch {
 public:
  explicit PidWatch(int pid) : pid_(pid) {
#ifdef _WIN32
    h_ = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
#endif
  }
  ~PidWatch() {
#ifdef _WIN32
    if (h_) CloseHandle(h_);
#endif
  }
  PidWatch(const PidWatch&) = delete;
  PidWatch& operator=(const PidWatch&) = delete;
  bool Alive() const { return !GoneWithin(0ms); }
  bool GoneWithin(std::chrono::milliseconds d) const {
#ifdef _WIN32
    if (h_) return WaitForSingleObject(h_, static_cast<DWORD>(d.count())) == WAIT_OBJECT_0;
#endif
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (!sys::Alive(pid_)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  int pid_;
#ifdef _WIN32
  HANDLE h_ = nullptr;
#endif
};

// A "tree" child, and its own child as the child wrote it down (the process
// list's parent IDs would also name an orphan whose dead parent's ID the
// child was given).
struct Tree {
  orvid::testing::TempDir dir;
  base::Result<Process> child = Start(SelfCommand("tree", {{"ORVID_SYS_PIDFILE", base::PathU8(dir / "gc")}}));
  int grandchild = 0;

  Tree() {
    for (int i = 0; i < 500 && child && !grandchild; ++i) {
      if (auto text = ReadFile(dir / "gc"); text && !text->empty()) grandchild = std::stoi(*text);
      else std::this_thread::sleep_for(20ms);
    }
  }
};

TEST(KillTree, EndsChildAndGrandchild) {
  Tree t;
  ASSERT_TRUE(t.child);
  ASSERT_NE(t.grandchild, 0) << "grandchild never appeared";
  const PidWatch gc(t.grandchild);
  ASSERT_TRUE(KillTree(t.child->pid()));
  ASSERT_TRUE(t.child->Wait(20s).value_or(false));
  EXPECT_TRUE(gc.GoneWithin(2s));
}

// What an install hand-over or a browser clean-up ends must not take the
// user's other programs along: only the process itself goes.
TEST(KillProcess, EndsTheProcessAndSparesWhatItStarted) {
  Tree t;
  ASSERT_TRUE(t.child);
  ASSERT_NE(t.grandchild, 0) << "grandchild never appeared";
  const PidWatch gc(t.grandchild);
  ASSERT_TRUE(KillProcess(t.child->pid(), 5s));
  ASSERT_TRUE(t.child->Wait(20s).value_or(false));
  EXPECT_TRUE(gc.Alive()) << "the child's own child was ended too";
  ASSERT_TRUE(KillProcess(t.grandchild, 5s));
  EXPECT_TRUE(gc.GoneWithin(2s));
  // Ended already, or never there: nothing to report.
  EXPECT_TRUE(KillProcess(t.child->pid()));
  EXPECT_FALSE(KillProcess(0));
}

#ifdef _WIN32
// Windows tools by bare name come from the system folder, never from a
// search that would try this program's folder and the working folder first.
TEST(WindowsToolPath, SystemFolderOnly) {
  wchar_t sys[MAX_PATH], win[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  ASSERT_GT(GetWindowsDirectoryW(win, MAX_PATH), 0u);
  const std::filesystem::path system(sys), windows(win);
  struct Case {
    std::string name;
    std::filesystem::path want;
  } cases[] = {
      {"schtasks", system / "schtasks.exe"},
      {"cmd.exe", system / "cmd.exe"},
      {"rundll32", system / "rundll32.exe"},
      {"explorer.exe", windows / "explorer.exe"},
      {"EXPLORER", windows / "EXPLORER.exe"},
  };
  for (const auto& c : cases) {
    auto got = WindowsToolPath(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->wstring(), c.want.wstring()) << c.name;
  }
  EXPECT_FALSE(WindowsToolPath(""));
  EXPECT_FALSE(WindowsToolPath("sub\\tool.exe"));
  // Windows PowerShell lives in a folder of its own under the system folder.
  const auto own = system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  auto ps = WindowsToolPath("powershell");
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->wstring(), (std::filesystem::is_regular_file(own) ? own : system / "powershell.exe").wstring());
  // A command for a tool names it by that path.
  EXPECT_EQ(ToolCommand("schtasks", {"/Query"}).program, base::PathU8(system / "schtasks.exe"));
}

// A program planted in the working folder is not what a bare name starts.
TEST(WindowsToolPath, StartIgnoresTheWorkingFolder) {
  orvid::testing::TempDir dir;
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  // This test program as the plant: in probe mode it prints "probe=".
  const auto plant = dir.path() / "orvid-planted-tool.exe";
  std::filesystem::copy_file(*self, plant);
  Command cmd = SelfCommand("probe");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  cmd.program = base::PathU8(plant);
  auto direct = RunCapture(cmd, 60s);
  cmd.program = "orvid-planted-tool";
  auto bare = RunCapture(cmd, 60s);
  std::filesystem::current_path(old);
  ASSERT_TRUE(direct) << direct.error().text();
  ASSERT_EQ(Field(direct->output, "probe"), "<unset>") << "the plant does not run: " << direct->output;
  if (bare) {
    EXPECT_EQ(Field(bare->output, "probe"), "") << "the planted copy ran: " << bare->output;
  }
  EXPECT_FALSE(bare) << "no such tool in the system folder";
}
#endif

TEST(NamedMutex, SecondProcessSeesItHeld) {
  std::string name = "Local\\OrvidSysTest-" + std::to_string(CurrentPid());
  auto first = OpenNamedMutex(name);
  ASSERT_EQ(first.state, MutexState::Created);
  auto r = RunCapture(SelfCommand("mutex", {{"ORVID_SYS_MUTEX", name}}), 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Field(r->output, "state"), "AlreadyExists");
  first.mutex.Close();
  r = RunCapture(SelfCommand("mutex", {{"ORVID_SYS_MUTEX", name}}), 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Field(r->output, "state"), "Created");
}

}  // namespace
}  // namespace orvid::sys
