// Test world of the browser settings: private ProgramData, profile and log
// folders, a clean stand-in registry (natively) or the browser keys of the
// Wine prefix cleared, a standard user, and short waits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/sys/registry.h"
#include "internal/sys/token.h"
#include "testing/helpers.h"

namespace orvid::resources::browsertest {

namespace reg = sys::registry;

// Holds no hive, because the same path is used under both the current user and the local machine.
inline const char* const kIS = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Results are ignored on purpose: on a fresh registry most of these keys do not exist, and that is
// already the wanted state. World calls this at both ends of its life, and a test may call it
// between cases.
inline void ClearBrowserKeys() {
  using reg::Hive;
  // Policies are written under either root; the Edge policies, for one, are expected in both.
  for (Hive h : {Hive::CurrentUser, Hive::LocalMachine}) {
    for (const char* k : {"Software\\Policies\\Microsoft\\Edge", "Software\\Policies\\Microsoft\\Internet Explorer",
                          "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "Software\\Orvid"}) {
      (void)reg::DeleteTree({h, k});
    }
    // Removed one by one, since the Internet Settings key itself stays and also holds the zone
    // subkeys handled below.
    for (const char* v : {"SecureProtocols", "CertificateRevocation", "WarnonBadCertRecving"}) {
      (void)reg::DeleteValue({h, kIS}, v);
    }
  }
  for (const char* sub : {"ZoneMap\\Domains", "ZoneMap\\EscDomains", "Zones\\2", "Zones\\3"}) {
    (void)reg::DeleteTree({Hive::CurrentUser, std::string(kIS) + "\\" + sub});
  }
  for (const char* k : {"Software\\Microsoft\\Internet Explorer\\BrowserEmulation",
                        "Software\\Microsoft\\Internet Explorer\\New Windows",
                        "Software\\Microsoft\\Internet Explorer\\Security"}) {
    (void)reg::DeleteTree({Hive::CurrentUser, k});
  }
  (void)reg::DeleteValue({Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Main"}, "Friendly http errors");
  // The whole protocol key goes, with its Client subkey, so that a later query for SSL 3.0 finds
  // nothing unless a preparation wrote it again.
  for (const char* p : {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2"}) {
    (void)reg::DeleteTree({Hive::LocalMachine,
                           std::string("SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SCHANNEL\\Protocols\\") + p});
  }
  // The Wow6432Node path is what 32-bit programs see on 64-bit Windows, so both views are reset.
  for (const char* k : {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
                        "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp"}) {
    (void)reg::DeleteValue({Hive::LocalMachine, k}, "DefaultSecureProtocols");
    (void)reg::DeleteValue({Hive::LocalMachine, k}, "EnableInsecureTlsFallback");
  }
  // Back to an empty AppInit list, as a fresh system has it.
  for (const char* k : {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                        "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows"}) {
    (void)reg::SetString({Hive::LocalMachine, k}, "AppInit_DLLs", "");
    (void)reg::SetDWord({Hive::LocalMachine, k}, "LoadAppInit_DLLs", 0);
    (void)reg::DeleteValue({Hive::LocalMachine, k}, "RequireSignedAppInit_DLLs");
  }
  (void)reg::DeleteTree({Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State"});
}

// Ties the process-wide overrides of a test to one object's lifetime: environment, token, waits
// and boot time. Two of these alive at once would overwrite each other's settings, and the first
// to go would reset them for the other.
class World {
 public:
  World() {
    Env("ORVID_STANDIN_ROOT", tmp_.path() / "standin");
    Env("ProgramData", pd());
    Env("LOCALAPPDATA", tmp_.path() / "local");
    Env("APPDATA", tmp_.path() / "roaming");
    Env("ORVID_AGENTLOG_DIR", tmp_.path() / "logs");
    // The service made the machine-wide folders at its start.
    std::filesystem::create_directories(pd() / "Orvid" / "edge-iemode");
    std::filesystem::create_directories(pd() / "Orvid" / "avest");
    ClearBrowserKeys();
    SetUser(false);
    resources::testing::ResetServiceBackoff();
    resources::testing::SetWaitScale(0.02);
    resources::testing::SetPollStep(std::chrono::milliseconds(20));
  }
  // The body runs before the members are destroyed, so the keys are cleared while the environment
  // variables and the temporary folder are still in place. The boot time is reset too, although
  // only tests set it, so that it cannot leak into the next test.
  ~World() {
    ClearBrowserKeys();
    sys::testing::OverrideToken(std::nullopt, std::nullopt);
    resources::testing::SetWaitScale(std::nullopt);
    resources::testing::SetPollStep(std::nullopt);
    resources::testing::SetBootTime(std::nullopt);
    resources::testing::ResetServiceBackoff();
  }
  // A copy's destructor would drop the overrides while the first object still relies on them.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // A standard user, or with machine rights (elevated).
  static void SetUser(bool elevated) { sys::testing::OverrideToken(elevated, false); }
  // The two flags are elevated and service. Each setter passes both, so a call replaces the
  // earlier identity instead of adding to it.
  static void SetService() { sys::testing::OverrideToken(false, true); }

  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path pd() const { return tmp_.path() / "pd"; }
  // The same folder the constructor creates, so a test can put files there at once.
  std::filesystem::path stamps() const { return pd() / "Orvid" / "edge-iemode"; }

 private:
  void Env(const char* name, const std::filesystem::path& p) {
    // Held by pointer, so growth of the vector never moves a ScopedEnv itself.
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>(name, base::PathU8(p)));
  }
  orvid::testing::TempDir tmp_;
  // Declared after tmp_ and therefore destroyed before it: the variables are released while the
  // folder they point to still exists.
  std::vector<std::unique_ptr<orvid::testing::ScopedEnv>> envs_;
};

}  // namespace orvid::resources::browsertest
