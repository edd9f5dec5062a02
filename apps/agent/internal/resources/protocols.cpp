/*
 * Turns on the TLS protocols a resource needs, in Internet Settings, Schannel and WinHTTP, and
 * prepares the browser workplace around them. ApplyWorkplaceProfile ties the parts together: it
 * writes the settings, announces the change, checks the protocol value in effect and leaves to the
 * service what this process may not write. Policy values are split into the agent's and the
 * company's by a record of the agent's last write, so that record must follow each policy write.
 * Switching Schannel on leaves a time stamp, which SchannelNeedsReboot later compares with the
 * boot time. The waits and the boot time can be overridden for tests under one mutex.
 */
#include "internal/resources/protocols.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/resources/policies.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/stamps.h"
#include "internal/resources/taxprep.h"
#include "internal/resources/zones.h"
#include "internal/sys/inet_notify.h"
#include "internal/sys/registry.h"
#include "internal/sys/sysinfo.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace reg = sys::registry;
using reg::Hive;

namespace {

constexpr const char kPoliciesInternetSettings[] = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char kSchannelProtocols[] = "SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SCHANNEL\\Protocols\\";
constexpr const char kWinHttpKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";
constexpr const char kWinHttpKey32[] = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";
constexpr const char kWinHttpPolicyKey[] = "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One registry place that can hold SecureProtocols. The label appears in logs and messages, and
// verifySecureProtocolsEffective also finds the place again by it, so labels must stay unique.
struct Location {
  const char* label;
  Hive root;
  const char* key;
};
// The order is the precedence: effectiveSecureProtocols takes the first place that has a value, so
// policies go before settings and the machine before the user. setIESecureProtocols picks rows by
// index, so moving a row also changes what gets written without machine rights.
constexpr Location kLocations[] = {
    {"HKLM Policies", Hive::LocalMachine, kPoliciesInternetSettings},
    {"HKCU Policies", Hive::CurrentUser, kPoliciesInternetSettings},
    {"HKLM Settings", Hive::LocalMachine, kInternetSettingsKey},
    {"HKCU Settings", Hive::CurrentUser, kInternetSettingsKey},
};

// What the agent last wrote into a hive's policy value, kept beside the
// agent's other values of that hive: a policy value that differs (or that
// was there before the agent's first write) is the company's.
constexpr const char kOwnKey[] = "Software\\Orvid\\Agent";
constexpr const char kOwnPolicyProtocols[] = "PolicySecureProtocols";

bool IsPolicy(const Location& l) { return std::string_view(l.key) == kPoliciesInternetSettings; }

// The company's value of the policy location, when the value there is not ours.
std::optional<std::uint32_t> CompanysPolicyProtocols(const Location& l) {
  auto v = reg::GetDWord(reg::Key{l.root, l.key}, "SecureProtocols");
  if (!v) return std::nullopt;
  auto ours = reg::GetDWord(reg::Key{l.root, kOwnKey}, kOwnPolicyProtocols);
  // With 0x2A80 in the policy and 0x2A80 recorded the value is ours. With 0x800 there and 0x2A80
  // recorded it was changed after our write and counts as the company's, as does any value with no
  // record.
  if (ours && *ours == *v) return std::nullopt;
  return *v;
}

// Whether a user's policy (the current user's, or in the service a
// signed-in user's hive) holds a value of the company's: a machine policy of
// ours would stand above it.
bool CompanysUserPolicyProtocols() {
  for (const auto& r : policyRoots()) {
    // Only what lies beneath a machine policy matters here, so machine roots are passed over.
    if (r.machine) continue;
    auto v = reg::GetDWord(r.key(kPoliciesInternetSettings), "SecureProtocols");
    if (!v) continue;
    auto ours = reg::GetDWord(r.key(kOwnKey), kOwnPolicyProtocols);
    if (!ours || *ours != *v) return true;
  }
  return false;
}

// Guards the overrides below. An empty one means the normal step, length or boot time.
std::mutex g_test_mu;
std::optional<base::Duration> g_poll_step;
std::optional<double> g_wait_scale;
std::optional<base::WallTime> g_boot_time;

std::string SchannelClientKey(const std::string& name) { return std::string(kSchannelProtocols) + name + "\\Client"; }

// Adds bits to a DWORD, keeping what it held.
base::Status MergeDWORD(Hive root, const std::string& key, std::string_view name, std::uint32_t bits) {
  // A value that cannot be read counts as 0, so only the new bits are written then. With 0x2800
  // stored and 0xA80 asked for, 0x2A80 is written.
  const std::uint32_t old = reg::GetDWord(reg::Key{root, key}, name).value_or(0);
  return regSetDWORD(root, key, name, mergeProtocolBits(old, bits));
}

// Fails only when the key cannot be created. The two value writes are best effort;
// schannelClientEnabled tells whether they took hold.
base::Status EnableSchannelClient(const std::string& name) {
  const reg::Key key{Hive::LocalMachine, SchannelClientKey(name)};
  if (auto st = reg::CreateKey(key); !st) return st;
  (void)reg::SetDWord(key, "Enabled", 1);
  (void)reg::SetDWord(key, "DisabledByDefault", 0);
  return base::Ok();
}

// Asks the service for what this process may not write; a request that
// cannot be written is an error, since nobody would ever carry it out.
base::Status QueueServiceRequest(const Spec& spec, bool schannel) {
  if (auto st = queuePendingApply(spec); !st) return base::FailWrap("service request", st.error());
  if (schannel) {
    if (auto st = queuePendingSchannel(); !st) return base::FailWrap("service request", st.error());
  }
  return base::Ok();
}

// Returns at once when the bits are in effect. Otherwise it queues both requests and gives the
// service up to 15 s. Queueing errors are dropped because the wait decides the outcome; on a
// timeout the caller gets the error of the first check, with the value found before the wait.
base::Status VerifyOrAskService(const Spec& spec, std::uint32_t mask) {
  auto v = verifySecureProtocolsEffective(mask);
  // The company's policy is no service's to change.
  if (v || v.error().Is(kCompanyProtocols)) return v;
  (void)queuePendingSecureProtocols(mask);
  (void)queuePendingApply(spec);
  if (WaitSecureProtocolsBits(mask, scaledWait(15s))) return base::Ok();
  return v;
}

}  // namespace

base::Duration pollStep() {
  std::lock_guard lk(g_test_mu);
  return g_poll_step.value_or(400ms);
}

// A scale of 0.01 turns a 15 s wait into 150 ms.
base::Duration scaledWait(base::Duration d) {
  std::lock_guard lk(g_test_mu);
  if (!g_wait_scale) return d;
  return std::chrono::duration_cast<base::Duration>(d * *g_wait_scale);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetPollStep(std::optional<base::Duration> step) {
  std::lock_guard lk(g_test_mu);
  g_poll_step = step;
}
void SetWaitScale(std::optional<double> scale) {
  std::lock_guard lk(g_test_mu);
  g_wait_scale = scale;
}
void SetBootTime(std::optional<base::WallTime> t) {
  std::lock_guard lk(g_test_mu);
  g_boot_time = t;
}
}  // namespace testing
#endif

void notifyInternetSettingsChanged() { sys::NotifyInternetSettingsChanged(); }

base::Status applyWorkplaceComfortSettings() {
  // Only this first write can fail the call; the writes after it are best effort.
  if (auto st = regSetDWORD(Hive::CurrentUser, kInternetSettingsKey, "CertificateRevocation", 0); !st) return st;
  (void)regSetDWORD(Hive::CurrentUser, kInternetSettingsKey, "WarnonBadCertRecving", 0);
  // Read once, so both zone actions are judged against the same state of the company's zones.
  const CompanyZones zones = readCompanyZones();
  (void)setZoneAction(zones, 2, "1A00", 0);
  (void)setZoneAction(zones, 2, "1A10", 0);
  (void)regSetDWORD(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Security", "DisableSecuritySettingsCheck", 1);
  (void)regSetDWORD(Hive::CurrentUser, "Software\\Policies\\Microsoft\\Internet Explorer\\Security",
                    "DisableSecuritySettingsCheck", 1);
  if (CanApplyMachinePolicies()) {
    (void)regSetDWORD(Hive::LocalMachine, "Software\\Policies\\Microsoft\\Internet Explorer\\Security",
                      "DisableSecuritySettingsCheck", 1);
  }
  return base::Ok();
}

// Succeeds when at least one place was written, and also when the places were passed over and no
// write failed, since last then still holds Ok. A write error is returned only if no other write
// succeeded.
base::Status setIESecureProtocols(std::uint32_t bits) {
  // Indexes into kLocations: the current user's settings and policy are within reach of a plain
  // user process, the machine's two are added only with machine rights.
  std::vector<const Location*> targets = {&kLocations[3], &kLocations[1]};
  if (CanApplyMachinePolicies()) {
    targets.push_back(&kLocations[2]);
    targets.push_back(&kLocations[0]);
  }
  bool any = false;
  base::Status last = base::Ok();
  for (const Location* l : targets) {
    // A machine policy of ours would outrank the company's policy for the user. Ours is therefore
    // deleted together with its record, and nothing is written here; a machine value that is the
    // company's own stays.
    if (IsPolicy(*l) && l->root == Hive::LocalMachine && CompanysUserPolicyProtocols()) {
      if (!CompanysPolicyProtocols(*l) && reg::GetDWord(reg::Key{l->root, l->key}, "SecureProtocols")) {
        (void)reg::DeleteValue(reg::Key{l->root, l->key}, "SecureProtocols");
        (void)reg::DeleteValue(reg::Key{l->root, kOwnKey}, kOwnPolicyProtocols);
        agentlog::Info("SecureProtocols of ours withdrawn from {}: a user's policy of the company's is set", l->label);
      }
      continue;
    }
    if (IsPolicy(*l)) {
      // The company's value is skipped even when it lacks bits. The shortfall then shows up as the
      // kCompanyProtocols error of verifySecureProtocolsEffective.
      if (auto company = CompanysPolicyProtocols(*l)) {
        if (!hasProtocolBits(*company, bits)) {
          agentlog::Info("SecureProtocols=0x{:X} in {} is the company's; left as it is", *company, l->label);
        }
        continue;
      }
    }
    auto st = MergeDWORD(l->root, l->key, "SecureProtocols", bits);
    if (st && IsPolicy(*l)) {
      // Read back after the merge because the record has to equal the whole stored value, not just
      // the added bits. With a differing record, CompanysPolicyProtocols would take our own value
      // for the company's from then on.
      const std::uint32_t now = reg::GetDWord(reg::Key{l->root, l->key}, "SecureProtocols").value_or(0);
      if (auto m = reg::SetDWord(reg::Key{l->root, kOwnKey}, kOwnPolicyProtocols, now); !m) {
        agentlog::Warn("SecureProtocols of ours in {} not recorded: {}", l->label, m.error().text());
      }
    }
    if (st) {
      any = true;
    } else {
      last = st;
    }
  }
  if (!any) return last;
  notifyInternetSettingsChanged();
  return base::Ok();
}

// A place that holds 0 still ends the search; only an absent or unreadable value passes it on to
// the next place.
std::pair<std::uint32_t, std::string> effectiveSecureProtocols() {
  for (const Location& l : kLocations) {
    if (auto v = reg::GetDWord(reg::Key{l.root, l.key}, "SecureProtocols")) return {*v, l.label};
  }
  return {0, "missing"};
}

base::Status verifySecureProtocolsEffective(std::uint32_t want) {
  // Here 0 does not mean "nothing wanted": it is checked as TLS together with SSL 3.0.
  if (want == 0) want = kProtoTLSAndSSL3;
  auto [have, label] = effectiveSecureProtocols();
  if (hasProtocolBits(have, want)) return base::Ok();
  for (const Location& l : kLocations) {
    // The company is named only when the place that decided the value is a policy and its value is
    // not ours. In the other cases the user gets the general message below.
    if (label != l.label || !IsPolicy(l) || !CompanysPolicyProtocols(l)) continue;
    // With 0x800 in effect and 0xA80 wanted, want & ~have gives 0x280, exactly the bits the
    // administrator has to add.
    return base::FailKind(std::string(kCompanyProtocols),
                          fmt::format("политика организации задаёт протоколы IE (SecureProtocols=0x{:X}, {}) — "
                                      "администратору нужно включить в ней 0x{:X}",
                                      have, label, want & ~have));
  }
  return base::Fail(fmt::format(
      "IE SecureProtocols=0x{:X} ({}), нужно 0x{:X}; закройте все окна Edge и снова «Открыть» / «Применить»", have, label,
      want));
}

// Looks once more after the deadline, so a zero timeout still gives one real check and a change
// during the last sleep is noticed.
bool WaitSecureProtocolsBits(std::uint32_t want, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hasProtocolBits(effectiveSecureProtocols().first, want)) return true;
    std::this_thread::sleep_for(pollStep());
  }
  return hasProtocolBits(effectiveSecureProtocols().first, want);
}

base::Result<std::uint32_t> readIECertificateRevocation() {
  return reg::GetDWord(reg::Key{Hive::CurrentUser, kInternetSettingsKey}, "CertificateRevocation");
}

void dumpLaunchSecureProtocols(const Spec& spec, const ResourceLogFn& log) {
  if (!log) return;
  auto [have, label] = effectiveSecureProtocols();
  // ApplyWorkplaceProfile checks mns against kProtoTLS and not against the mask in its spec, so
  // the log has to show the same value.
  const std::uint32_t want = spec.ID == "mns" ? kProtoTLS : spec.Browser.SecureProtocols;
  std::string pending;
  if (auto p = readPendingSecureProtocols()) pending = fmt::format(" pending=0x{:X}", *p);
  log(fmt::format("SecureProtocols got=0x{:X} source={} want=0x{:X}{}", have, label, want, pending));
  log(fmt::format("schannel_ok={} needs_reboot={} machine_ok={}", SchannelClientProtocolsOK(), SchannelNeedsReboot(),
                  MachinePoliciesOK(spec)));
  if (auto cr = readIECertificateRevocation()) {
    log(fmt::format("CertificateRevocation={} (0=off, иначе диалог отзыва / TLS при мёртвом CRL)", *cr));
  }
}

base::Status EnsureSchannelClientProtocols() {
  if (!CanApplyMachinePolicies()) return base::Fail("HKLM required for Schannel");
  // Must be read before the writes, since the stamp marks only the change from off to on. Stamping
  // on every call would move the time past the last boot, and SchannelNeedsReboot would ask for a
  // restart again.
  const bool was_on = SchannelClientProtocolsOK();
  for (const char* name : {"TLS 1.0", "TLS 1.1", "TLS 1.2"}) {
    if (auto st = EnableSchannelClient(name); !st) return st;
  }
  ensureWinHTTPDefaultSecureProtocols();
  if (!was_on) (void)noteSchannelEnabledStamp();
  return base::Ok();
}

base::Status EnsureSchannelSSL3Client() {
  if (!CanApplyMachinePolicies()) return base::Fail("HKLM required for Schannel SSL3");
  return EnableSchannelClient("SSL 3.0");
}

void ensureWinHTTPDefaultSecureProtocols() { ensureWinHTTPDefaultSecureProtocolsBits(kProtoTLS); }

void ensureWinHTTPDefaultSecureProtocolsBits(std::uint32_t bits) {
  if (bits == 0) bits = kProtoTLS;
  // 32-bit programs read the Wow6432Node copy, so it gets the bits as well as the native key and
  // the policy key.
  for (const char* key : {kWinHttpKey, kWinHttpKey32, kWinHttpPolicyKey}) {
    (void)MergeDWORD(Hive::LocalMachine, key, "DefaultSecureProtocols", bits);
  }
  (void)regSetDWORD(Hive::LocalMachine, kWinHttpKey, "EnableInsecureTlsFallback", 1);
  (void)regSetDWORD(Hive::LocalMachine, kWinHttpPolicyKey, "EnableInsecureTlsFallback", 1);
}

// Enabled must be present and nonzero, while a missing DisabledByDefault counts as 0. A protocol
// left to the system's defaults is therefore reported as off.
bool schannelClientEnabled(const std::string& name) {
  const reg::Key key{Hive::LocalMachine, SchannelClientKey(name)};
  auto enabled = reg::GetDWord(key, "Enabled");
  if (!enabled || *enabled == 0) return false;
  auto dbd = reg::GetDWord(key, "DisabledByDefault");
  return !dbd || *dbd == 0;
}

bool SchannelClientProtocolsOK() {
  return schannelClientEnabled("TLS 1.0") && schannelClientEnabled("TLS 1.1") && schannelClientEnabled("TLS 1.2");
}

bool WaitSchannelClientProtocols(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (SchannelClientProtocolsOK()) return true;
    std::this_thread::sleep_for(pollStep());
  }
  return SchannelClientProtocolsOK();
}

// Computed as the current time minus the uptime unless a test has set it. The lock covers only the
// override, not the system call.
base::WallTime systemBootTime() {
  {
    std::lock_guard lk(g_test_mu);
    if (g_boot_time) return *g_boot_time;
  }
  auto up = sys::UptimeSeconds();
  return base::Now() - std::chrono::seconds(up.value_or(0));
}

// Not a pure query: once it sees that Windows has started after the stamp, it clears the stamp. A
// missing or unparsable stamp means no restart is needed.
bool SchannelNeedsReboot() {
  if (!SchannelClientProtocolsOK()) return false;
  auto text = readStamp(kStampSchannelEnabledAt);
  if (!text) return false;
  auto at = parseStampUnixTime(*text);
  if (!at) return false;
  const auto boot = systemBootTime();
  // With a stamp of 1000, a boot at 900 means the protocols came on during this session and a
  // restart is due. A boot at 1200 means it has already happened.
  if (boot <= base::WallTime(std::chrono::seconds(*at))) return true;
  clearSchannelEnabledStamp();
  return false;
}

// The order matters: the settings are written first, then running programs are notified, and only
// then is the value in effect checked. Nothing is rolled back on an error, so earlier writes stay.
base::Status ApplyWorkplaceProfile(const Spec& spec) {
  if (auto st = ApplyIEPopupBlockerOff(); !st) return base::FailWrap("IE pop-up blocker off", st.error());
  (void)applyWorkplaceComfortSettings();
  if (spec.ID == "mns") {
    if (auto st = ApplyIMNSPortalPrep(); !st) return st;
    notifyInternetSettingsChanged();
    if (auto st = VerifyOrAskService(spec, kProtoTLS); !st) return st;
    if (CanApplyMachinePolicies()) {
      (void)EnsureSchannelClientProtocols();
      return base::Ok();
    }
  } else {
    if (auto st = ApplyResourceBrowserSettings(spec); !st) return st;
    if (auto st = ApplyTrustedSitesActiveX(); !st) return base::FailWrap("ActiveX Trusted Sites", st.error());
    notifyInternetSettingsChanged();
    const std::uint32_t mask = spec.Browser.SecureProtocols;
    // A resource with mask 0 asks for no protocols. The check must be skipped, because
    // verifySecureProtocolsEffective would read 0 as TLS with SSL 3.0.
    if (mask != 0) {
      if (auto st = VerifyOrAskService(spec, mask); !st) return st;
    }
    if (CanApplyMachinePolicies()) {
      (void)EnsureSchannelClientProtocols();
      // EnsureSchannelClientProtocols covers TLS only, so a mask with SSL 3.0 needs its own
      // Schannel key and the wider WinHTTP bits.
      if (mask & kProtoSSL3) {
        (void)EnsureSchannelSSL3Client();
        ensureWinHTTPDefaultSecureProtocolsBits(kProtoTLSAndSSL3);
      }
      return base::Ok();
    }
  }
  // Reached only without machine rights, in both branches. The machine half is still to be done,
  // so failing to queue it fails the whole profile.
  return QueueServiceRequest(spec, true);
}

}  // namespace orvid::resources
