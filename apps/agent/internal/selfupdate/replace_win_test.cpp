#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/selfupdate/replace.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"

namespace orvid::selfupdate {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  auto r = sys::ReadFile(p);
  return r ? *r : "<missing>";
}

// The script through the real cmd, with paths that break unquoted cmd text.
TEST(ScriptWin, HostilePathsSwapAndMirrorUnderCmd) {
  fs::path root = fs::temp_directory_path() / "orvid relaunch & test (1)";
  fs::remove_all(root);
  fs::path dir = root / "Tools & Co (x86)";
  fs::create_directories(dir);
  fs::create_directories(root / "logs");
  RelaunchScript s;
  s.current = dir / "orvid-agent.exe";
  s.new_file = dir / "orvid-agent.exe.new";
  s.also = root / "orvid-agent (1) & copy.exe";
  s.log = root / "relaunch.log";
  s.alog = root / "logs" / "agent.log";
  s.old_pid = 0x7ffffff0;  // long gone
  s.args = {"--autostart"};
  ASSERT_TRUE(sys::WriteFileAtomic(s.current, "OLD"));
  ASSERT_TRUE(sys::WriteFileAtomic(s.new_file, "NEW"));
  ASSERT_TRUE(sys::WriteFileAtomic(s.also, "PORTABLE"));
  fs::path script = root / "relaunch.cmd";
  ASSERT_TRUE(sys::WriteFileAtomic(script, RelaunchScriptText(s), 0700));

  sys::Command cmd = RelaunchCommand(script);
  // Never the folder the agent started from: the system folder.
  EXPECT_EQ(cmd.workdir, sys::WindowsToolPath("cmd.exe")->parent_path());
  auto r = sys::RunCapture(cmd, std::chrono::seconds(90));
  ASSERT_TRUE(r) << r.error().text();
  std::string log = Read(s.log);
  EXPECT_EQ(Read(s.current), "NEW") << log << r->output;
  EXPECT_EQ(Read(fs::path(base::PathU8(s.current) + ".old")), "OLD");
  EXPECT_EQ(Read(s.also), "NEW");
  EXPECT_FALSE(fs::exists(s.new_file));
  EXPECT_FALSE(fs::exists(script));  // it deletes itself
  EXPECT_NE(log.find("CURRENT=\"" + base::PathU8(s.current) + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("swapped files"), std::string::npos) << log;
  EXPECT_NE(log.find("mirrored stable to ALSO=\"" + base::PathU8(s.also) + "\""), std::string::npos) << log;
  // The old process was gone: no forced kill and no fallback kill of every UI.
  EXPECT_EQ(log.find("stubborn"), std::string::npos) << log;
  EXPECT_EQ(log.find("ending it"), std::string::npos) << log;
  EXPECT_NE(Read(s.alog).find("relaunch helper start"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvid::selfupdate
