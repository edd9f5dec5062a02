/*
 * Brings the current user's Internet Explorer settings into the state the tax portal needs, then
 * makes sure the machine's Schannel protocols are on. ApplyIMNSPortalPrep drives the run: plain
 * registry values, the zone map, zone actions and last Schannel. It stops at the first checked
 * failure and leaves the earlier writes in place. The functions share no state in memory: each
 * stage that depends on the company's zone policies reads them from the registry again.
 */
#include "internal/resources/taxprep.h"

#include "internal/resources/zones.h"

#include <fmt/format.h>

#include "internal/resources/catalog.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/settings.h"
#include "internal/resources/stamps.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace reg = sys::registry;
using reg::Hive;

base::Status regSetDWORD(Hive root, const std::string& keyPath, std::string_view name, std::uint32_t value) {
  const reg::Key key{root, keyPath};
  if (auto st = reg::CreateKey(key); !st) return st;
  return reg::SetDWord(key, name, value);
}

base::Status regSetString(Hive root, const std::string& keyPath, std::string_view name, std::string_view value) {
  const reg::Key key{root, keyPath};
  if (auto st = reg::CreateKey(key); !st) return st;
  return reg::SetString(key, name, value);
}

base::Status applyMNSOfficialZoneMap() {
  // A map the company's zone policies make void is not written.
  if (readCompanyZones().userMapVoid()) return base::Ok();
  int ok = 0;
  // EscDomains is the map Internet Explorer uses under Enhanced Security Configuration, so both
  // maps get the same entries.
  for (const char* map : {"Domains", "EscDomains"}) {
    for (const auto& path : settings::MNSOfficialZoneMapKeys()) {
      const std::string key = std::string(kInternetSettingsKey) + "\\ZoneMap\\" + map + "\\" + path;
      // Zone 2 is Trusted sites and "*" covers every scheme. A failed write is only left
      // uncounted: one success among all the keys is enough for Ok.
      if (regSetDWORD(Hive::CurrentUser, key, "*", 2)) ++ok;
    }
  }
  if (ok == 0) return base::Fail("Trusted Sites ZoneMap (офиц. ps.js): не удалось записать");
  return base::Ok();
}

base::Status ensureSchannelForIMNS() {
  const std::string labels = settings::FirstTwoLabels(hosts::TaxBusiness());
  if (CanApplyMachinePolicies()) {
    if (auto st = EnsureSchannelClientProtocols(); !st) return base::FailWrap("Schannel", st.error());
  } else {
    auto mns = Get("mns");
    // The protocol request goes into the queue before the portal's own apply request. The second
    // is skipped when the first fails or the catalog has no "mns" entry.
    base::Status q = queuePendingSchannel();
    if (q && mns) q = queuePendingApply(*mns);
    if (!q) return base::FailWrap("service request", q.error());
    if (!WaitSchannelClientProtocols(scaledWait(18s))) {
      return base::Fail("Schannel TLS 1.0/1.1 не включены (нужна служба OrvidAgent / права HKLM) — без этого " + labels +
                        " не откроется");
    }
  }
  // Values that are in place may still need a restart to take effect, so this returns a failure
  // that carries the instruction for the user.
  if (SchannelNeedsReboot()) {
    return base::Fail("Включены TLS 1.0/1.1 в Schannel (нужно для " + labels +
                      "). Перезагрузите ПК один раз, затем снова «Открыть» ИМНС");
  }
  return base::Ok();
}

base::Status ApplyIMNSPortalPrep() {
  const std::string emu = "Software\\Microsoft\\Internet Explorer\\BrowserEmulation";
  if (auto st = regSetDWORD(Hive::CurrentUser, emu, "IntranetCompatibilityMode", 0); !st)
    return base::FailWrap("IntranetCompatibilityMode", st.error());
  if (auto st = regSetDWORD(Hive::CurrentUser, emu, "MSCompatibilityMode", 0); !st)
    return base::FailWrap("MSCompatibilityMode", st.error());
  if (auto st = regSetString(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Main", "Friendly http errors", "no");
      !st)
    return base::FailWrap("Friendly http errors", st.error());
  if (auto st = regSetDWORD(Hive::CurrentUser, kInternetSettingsKey, "WarnonBadCertRecving", 0); !st)
    return base::FailWrap("WarnonBadCertRecving", st.error());
  if (auto st = setIESecureProtocols(kProtoTLS); !st) return base::FailWrap("SecureProtocols", st.error());
  if (auto st = applyMNSOfficialZoneMap(); !st) return st;
  // Zone settings of the user count for nothing under Security_HKLM_only,
  // and an action the company's policy sets is left to it.
  const CompanyZones zones = readCompanyZones();
  (void)setZoneAction(zones, 3, "160A", 0);
  // Value 0 enables an action. An action that the policies own comes back as Ok without a write,
  // so only a failed registry write ends the run here.
  for (const char* action : {"1200", "1201", "1400", "1406", "1803"}) {
    if (auto st = setZoneAction(zones, 2, action, 0); !st)
      return base::FailWrap(fmt::format("Zones\\2\\{}", action), st.error());
  }
  // Comes after the per-user writes, so a missing service or a pending reboot does not keep them
  // from being made.
  if (auto st = ensureSchannelForIMNS(); !st) return st;
  notifyInternetSettingsChanged();
  return base::Ok();
}

}  // namespace orvid::resources
