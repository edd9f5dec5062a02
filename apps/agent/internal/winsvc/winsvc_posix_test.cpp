#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/sys/registry.h"
#include "internal/sys/service.h"
#include "internal/winsvc/winsvc.h"
#include "testing/helpers.h"

namespace orvid::winsvc {

TEST(ServiceStandIn, InstallCreatesThenRefreshes) {
  orvid::testing::TempDir tmp;
  orvid::testing::ScopedEnv root("ORVID_STANDIN_ROOT", base::PathU8(tmp / "standin"));
  EXPECT_TRUE(Stop());  // not installed: no error
  EXPECT_FALSE(IsInstalled());
  EXPECT_EQ(Install(tmp / "missing.exe").error().text(), "service exe missing: " + base::PathU8(tmp / "missing.exe"));

  // One byte will do: Install is expected to succeed here although the file is no real program.
  auto exe = tmp / "orvid-agent.exe";
  orvid::testing::WriteAll(exe, "x");
  namespace svc = sys::service;
  // An older registration with an unquoted path, a manual start and another account.
  svc::Config old;
  old.binary_path = base::PathU8(exe) + " --service";
  old.start_type = 3;
  old.account = ".\\someone";
  ASSERT_TRUE(svc::Create(kServiceName, old));
  ASSERT_TRUE(Install(exe));
  auto c = svc::QueryConfig(kServiceName);
  ASSERT_TRUE(c);
  // The refresh rewrites path, start type and description but keeps the account the service
  // already had.
  EXPECT_EQ(c->binary_path, "\"" + base::PathU8(exe) + "\" --service");
  EXPECT_EQ(c->start_type, svc::kAutoStart);
  EXPECT_EQ(c->account, ".\\someone");
  EXPECT_EQ(c->description, kDescription);
  EXPECT_EQ(sys::registry::GetString({sys::registry::Hive::LocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvidAgent"},
                                     "EventMessageFile")
                .value_or(""),
            kEventMessageFile);

  ASSERT_TRUE(Start());
  EXPECT_TRUE(IsRunning());
  // The service was started above and not stopped, so this uninstall meets it running.
  ASSERT_TRUE(Uninstall());
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(sys::registry::KeyExists(
      {sys::registry::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvidAgent"}));
  EXPECT_TRUE(Uninstall());  // twice: nothing left, no error
}

}  // namespace orvid::winsvc
