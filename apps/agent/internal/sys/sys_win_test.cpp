/*
 * Checks the Windows system layer against outside witnesses: reg.exe, file attributes, a mutex's
 * own descriptor and programs really started. The window test runs this binary again as a child,
 * which prints key=value lines that the parent reads with Field. Registry keys, the mutex name and
 * the process tag carry the process id, so that runs side by side do not meet.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/named_mutex.h"
#include "internal/sys/process.h"
#include "internal/sys/registry.h"
#include "internal/sys/shell.h"
#include "internal/sys/test_child.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

using namespace std::chrono_literals;
using testchild::Field;

// Must match the suite and name of the test below, which is the one the child has to run.
constexpr const char* kWinChild = "SysWinChild.Run";

// The child side: reports how it was started.
TEST(SysWinChild, Run) {
  // In an ordinary run the variable is unset and the test skips itself.
  auto mode = GetEnv(testchild::kModeEnv);
  if (!mode) GTEST_SKIP() << "only run as a child";
  if (*mode == "window") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    // wShowWindow has a meaning only when the flag is set, so both are checked.
    bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
    std::printf("console=%s\nhidden=%s\n", GetConsoleWindow() == nullptr ? "none" : "window", hidden ? "yes" : "no");
    // _Exit does not flush stdio, so without this the parent could get no output. Leaving through
    // _Exit also keeps the test framework from finishing its run and choosing the exit code.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // An unknown mode ends with an error code instead of passing unnoticed.
  std::_Exit(99);
}

TEST(WinRegistry, ValuesReadBackByRegQuery) {
  registry::Key key{registry::Hive::CurrentUser, "Software\\OrvidSysWinTest-" + std::to_string(CurrentPid())};
  ASSERT_TRUE(registry::SetString(key, "Name", "Orvid value"));
  ASSERT_TRUE(registry::SetDWord(key, "Count", 0x2a));
  ASSERT_TRUE(registry::SetQWord(key, "Big", 0x100000000ull));
  ASSERT_TRUE(registry::SetExpandString(key, "Path", "%SystemRoot%\\x"));
  ASSERT_TRUE(registry::SetMultiString(key, "List", {"a", "b"}));
  // The explicit length makes the value exactly two bytes, without the literal's terminator.
  ASSERT_TRUE(registry::SetBinary(key, "Blob", std::string("\x01\xab", 2)));
  // An empty name writes the key's default value.
  ASSERT_TRUE(registry::SetString(key, "", "the default"));

  Command cmd;
  cmd.program = "reg.exe";
  cmd.args = {"query", "HKCU\\" + key.path};
  auto r = RunCapture(cmd, 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->output;
  // reg.exe may write in the console's code page, so its output is converted before the search.
  std::string out = ConsoleOutputToUtf8(r->output);
  for (const char* want : {"REG_SZ", "Orvid value", "REG_DWORD", "0x2a", "REG_QWORD", "REG_EXPAND_SZ",
                           "%SystemRoot%\\x", "REG_MULTI_SZ", "REG_BINARY", "01AB", "the default"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " missing from:\n" << out;
  }

  // Wine's "reg query" does not print QWORD data; its export does.
  orvid::testing::TempDir dir;
  auto file = dir.path() / "export.reg";
  Command exp;
  exp.program = "reg.exe";
  exp.args = {"export", "HKCU\\" + key.path, base::PathU8(file), "/y"};
  auto e = RunCapture(exp, 60s);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->exit_code, 0) << e->output;
  std::string raw = orvid::testing::ReadAll(file);
  // The export is UTF-16, two bytes to a wchar_t here. The byte order mark stays at the front,
  // which does not disturb a search for text further in.
  std::wstring wide(raw.size() / 2, L'\0');
  std::memcpy(wide.data(), raw.data(), wide.size() * 2);
  std::string text = base::Narrow(wide);
  // hex(b) marks a QWORD, written lowest byte first. 0x100000000 is 2^32, so the 01 stands fifth;
  // a value cut to 32 bits would show only zeros.
  EXPECT_NE(text.find("\"Big\"=hex(b):00,00,00,00,01,00,00,00"), std::string::npos) << text;

  ASSERT_TRUE(registry::DeleteTree(key));
  // The same query as at the start, which must now fail because the key is gone.
  r = RunCapture(cmd, 60s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0) << "key still there:\n" << r->output;
}

TEST(WinRegistry, WrittenByRegAddReadThroughSys) {
  registry::Key key{registry::Hive::CurrentUser, "Software\\OrvidSysWinTest2-" + std::to_string(CurrentPid())};
  Command cmd;
  cmd.program = "reg.exe";
  cmd.args = {"add", "HKCU\\" + key.path, "/v", "Mode", "/t", "REG_DWORD", "/d", "7", "/f"};
  auto r = RunCapture(cmd, 60s);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exit_code, 0) << r->output;
  // Written as "Mode" and read as "mode": registry value names ignore case. The fallback 0 differs
  // from 7, so a failed read cannot pass.
  EXPECT_EQ(registry::GetDWord(key, "mode").value_or(0), 7u);
  ASSERT_TRUE(registry::DeleteTree(key));
  EXPECT_FALSE(registry::KeyExists(key));
}

TEST(WinProcess, HiddenChildGetsNoWindow) {
  auto cmd = testchild::SelfCommand("window", {}, kWinChild);
  cmd.hidden = true;
  cmd.creation_flags |= kCreateNoWindow;
  auto r = RunCapture(cmd, 60s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Field(r->output, "console"), "none") << r->output;
  EXPECT_EQ(Field(r->output, "hidden"), "yes") << r->output;

  // Without the flag the child is told nothing about hiding.
  auto plain = testchild::SelfCommand("window", {}, kWinChild);
  r = RunCapture(plain, 60s);
  ASSERT_TRUE(r) << r.error().text();
  // The console line is not checked here: a plain child shares its parent's console, so the answer
  // depends on how the tests were started.
  EXPECT_EQ(Field(r->output, "hidden"), "no") << r->output;
}

TEST(WinProcess, CaptureEndsWhenAGrandchildKeepsThePipe) {
  // "start /b" hands cmd's output (our pipe) to a sleeping grandchild.
  auto self = testchild::SelfCommand("sleep");
  Command cmd;
  cmd.program = "cmd.exe";
  // The tag finds this test's grandchild alone: other tests run children too.
  const std::string tag = "orvid-capture-grandchild-" + std::to_string(CurrentPid());
  // cmd.exe exits at once while the grandchild still holds the write end of the pipe. A reader
  // that waited for the end of the pipe would sit there until the grandchild finished.
  cmd.args = {"/c", "start", "/b", self.program, self.args[0], tag};
  cmd.env = self.env;
  auto start = std::chrono::steady_clock::now();
  auto r = RunCapture(cmd, 45s);
  auto took = std::chrono::steady_clock::now() - start;
  // Clean up the grandchild whatever happened.
  if (auto list = ListProcesses()) {
    for (const auto& p : *list) {
      // Processes whose command line is not available are passed over. The tag is also in
      // cmd.exe's own command line, so that one matches too if it is still running.
      if (p.pid != CurrentPid() && p.command_line && p.command_line->find(tag) != std::string::npos)
        (void)KillTree(p.pid);
    }
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  // Well below the 45 s limit, so a capture that ended only by running out of time does not pass.
  EXPECT_LT(took, 15s);
}

TEST(WinProcess, ConsoleOutputFromOemCodePage) {
  // "Привет" in code page 866, the Russian OEM page.
  const std::string cp866("\x8f\xe0\xa8\xa2\xa5\xe2", 6);
  // The exact text can be expected only where 866 is the system's OEM page; elsewhere the same
  // bytes mean other characters, and the next check asks just for valid UTF-8.
  if (GetOEMCP() == 866) EXPECT_EQ(ConsoleOutputToUtf8(cp866), "Привет");
  EXPECT_TRUE(base::ValidUtf8(ConsoleOutputToUtf8(cp866)));
  EXPECT_EQ(ConsoleOutputToUtf8("plain ascii\r\n"), "plain ascii\r\n");
  // Text that is already valid UTF-8 must come through unchanged, not be converted a second time.
  EXPECT_EQ(ConsoleOutputToUtf8("уже UTF-8"), "уже UTF-8");
}

TEST(WinFiles, ReadOnlyModeAndReplace) {
  orvid::testing::TempDir dir;
  auto p = dir / "ro.txt";
  // 0400 lacks the owner's write bit, which Windows shows as the read-only attribute; 0600 below
  // has the bit and must clear it.
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0400));
  EXPECT_TRUE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_READONLY);
  // Our own read-only file can still be replaced atomically.
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_FALSE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ReadFile(p).value_or(""), "two");
}

// What the mutex handle's descriptor grants, as SDDL text.
std::string Dacl(const std::string& name) {
  // READ_CONTROL is the right needed to read the descriptor. Failures come back as text, so they
  // show up in the message of the failed check.
  HANDLE h = OpenMutexW(READ_CONTROL, FALSE, base::Widen(name).c_str());
  if (h == nullptr) return "open failed";
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::string out = "query failed";
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
      ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
      out = base::Narrow(text);
      LocalFree(text);
    }
    // Frees the DACL as well: dacl points into this block and must not be freed by itself.
    LocalFree(sd);
  }
  CloseHandle(h);
  return out;
}

TEST(WinNamedMutex, SharedMutexLetsTheInteractiveUserIn) {
  std::string name = "Local\\OrvidSysDaclTest-" + std::to_string(CurrentPid());
  auto shared = OpenNamedMutex(name, /*allow_interactive_user=*/true);
  ASSERT_EQ(shared.state, MutexState::Created) << shared.code;
  std::string dacl = Dacl(name);
  // An SDDL entry ends with its SID, and IU is the short form for interactive users. This proves
  // that there is an entry for them, not which rights it holds.
  EXPECT_NE(dacl.find(";;;IU)"), std::string::npos) << dacl;
  // The first handle is still open here, so the name exists. The second call must report that and
  // still give a usable mutex.
  auto again = OpenNamedMutex(name, true);
  EXPECT_EQ(again.state, MutexState::AlreadyExists);
  EXPECT_TRUE(again.mutex.valid());
}

TEST(WinKnownFolders, MatchTheSystem) {
  auto sys32 = KnownFolderPath(KnownFolder::System32);
  ASSERT_TRUE(sys32);
  EXPECT_TRUE(Exists(*sys32 / "kernel32.dll")) << sys32->string();
  auto roaming = KnownFolderPath(KnownFolder::RoamingAppData);
  ASSERT_TRUE(roaming);
  // If APPDATA is unset the comparison is with an empty string, and the test fails.
  EXPECT_EQ(base::PathU8(*roaming), GetEnv("APPDATA").value_or(""));
}

// A request that asks for the exit code waits for the program it started.
TEST(WinShell, AStartedProgramIsWaitedForAndItsExitCodeKept) {
  auto sys32 = KnownFolderPath(KnownFolder::System32);
  ASSERT_TRUE(sys32);
  const struct {
    const char* params;
    // 7 shows that the program's own code arrives; 0 shows that success is stored too.
    int want;
  } cases[] = {{"/c exit 7", 7}, {"/c exit 0", 0}};
  for (const auto& c : cases) {
    // Neither an expected code nor the -1 for "no process", so a value that was never written can
    // be told apart.
    int code = -2;
    ShellRequest req;
    req.file = base::PathU8(*sys32 / "cmd.exe");
    req.parameters = c.params;
    // SW_HIDE: no console window appears during the test.
    req.show = 0;
    req.exit_code = &code;
    EXPECT_GT(ShellRunCode(req), 32) << c.params;
    EXPECT_EQ(code, c.want) << c.params;
  }
}

}  // namespace
}  // namespace orvid::sys
