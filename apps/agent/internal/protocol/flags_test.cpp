#include "internal/protocol/flags.h"

#include <gtest/gtest.h>

namespace orvid::protocol {
namespace {

TEST(FlagsTest, Tests) {
  struct Case {
    ArgList list;
    bool service, install, service_launch, autostart, apply_update, uninstall;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false, false, false, false},
      {{"--Service"}, true, false, false, false, false, false},
      {{"--SERVICE-LAUNCH"}, false, false, true, false, false, false},
      {{"  --autostart "}, false, false, false, true, false, false},
      {{"--SILENT"}, false, false, false, true, false, false},
      {{"x", " --INSTALL"}, false, true, false, false, false, false},
      {{"--Orvid-Apply-Update"}, false, false, false, false, true, false},
      {{"--UNINSTALL"}, false, false, false, false, false, false},
      {{" --uninstall"}, false, false, false, false, false, false},
      {{"--uninstall"}, false, false, false, false, false, true},
      {{"/uninstall"}, false, false, false, false, false, true},
      {{"-uninstall"}, false, false, false, false, false, true},
      {{"--service=1", "--autostartx"}, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.list);
    EXPECT_EQ(HasServiceFlag(c.list), c.service) << label;
    EXPECT_EQ(HasInstallFlag(c.list), c.install) << label;
    EXPECT_EQ(HasServiceLaunchFlag(c.list), c.service_launch) << label;
    EXPECT_EQ(HasAutostartFlag(c.list), c.autostart) << label;
    EXPECT_EQ(HasApplyUpdateFlag(c.list), c.apply_update) << label;
    EXPECT_EQ(hasUninstallFlag(c.list), c.uninstall) << label;
  }
}

TEST(FlagsTest, StrippersKeepOtherEntriesUnchanged) {
  const ArgList in = {" --Service ", "a ", "--service-launch", "--INSTALL", " --orvid-apply-update", "--installx", ""};
  EXPECT_EQ(StripServiceFlags(in), (ArgList{"a ", " --orvid-apply-update", "--installx", ""}));
  EXPECT_EQ(StripApplyUpdateFlag(in),
            (ArgList{" --Service ", "a ", "--service-launch", "--INSTALL", "--installx", ""}));
}

TEST(FlagsTest, QuietRelaunch) {
  EXPECT_EQ(WithQuietRelaunchFlags({"--silent", "x"}), (ArgList{"--autostart", "x"}));
  EXPECT_EQ(WithQuietRelaunchFlags({"a", "  ", "b"}), (ArgList{"--autostart", "a", "b"}));
  EXPECT_EQ(WithQuietRelaunchFlags({}), (ArgList{"--autostart"}));
  EXPECT_EQ(WithQuietRelaunchFlags({" --AUTOSTART", "--orvid-apply-update", " keep "}),
            (ArgList{"--autostart", "--orvid-apply-update", " keep "}));
}

TEST(FlagsTest, ProtocolArgs) {
  EXPECT_TRUE(HasProtocolArgs({" ORVID://SHOW "}));
  EXPECT_TRUE(HasProtocolArgs({"--autostart", "orvid://connect/1"}));
  EXPECT_TRUE(HasProtocolArgs({"ORVID:whatever"}));
  EXPECT_FALSE(HasProtocolArgs({"orvid://claim/abc"}));
  EXPECT_FALSE(HasProtocolArgs({"ORVID:CLAIM?x=1"}));
  EXPECT_FALSE(HasProtocolArgs({"--autostart", "https://example.test"}));
  EXPECT_FALSE(HasProtocolArgs({}));
}

}  // namespace
}  // namespace orvid::protocol
