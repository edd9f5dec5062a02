/*
 * Decides from the registry whether the tax portal's TLS can work on this machine, and turns off
 * the signature demand on AppInit libraries where that is allowed. The launch gate runs the
 * detectors in order and stops at the first obstacle; its one corrective step writes HKLM directly
 * or, without the rights, leaves stamps for the service. The service half picks up that stamp and
 * repeats the list check before writing, so both routes pass the same condition. The diagnostics
 * dump queries the detectors afresh instead of taking the gate's findings.
 */
#include "internal/resources/netcrypto.h"

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/resources/catalog.h"
#include "internal/resources/policies.h"
#include "internal/resources/settings.h"
#include "internal/resources/stamps.h"

namespace orvid::resources {

namespace reg = sys::registry;
using reg::Hive;

namespace {

const reg::Key kSecureBootKey{Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State"};

std::string BusinessLabels() { return settings::FirstTwoLabels(hosts::TaxBusiness()); }

std::string AppInitList(const std::string& path) {
  return reg::GetString(reg::Key{Hive::LocalMachine, path}, "AppInit_DLLs").value_or("");
}

// Both views hold nothing but the provider's libraries, and one of them holds one.
base::Status AppInitAllowsUnsigned() {
  // Both views are examined because setRequireSignedAppInit writes both keys: a foreign library in
  // either one would lose its signature check too.
  const std::string l64 = AppInitList(kAppInitKey64), l32 = AppInitList(kAppInitKey32);
  bool any = false;
  for (const std::string* l : {&l64, &l32}) {
    // A blank view neither blocks nor counts. If both are blank the call fails below, since
    // dropping the check would gain nothing.
    if (base::TrimSpace(*l).empty()) continue;
    if (!appInitOnlyCryptoProvider(*l)) {
      return base::Fail("RequireSignedAppInit_DLLs=1 — в AppInit_DLLs есть не только AvCNG (" +
                        std::string(base::TrimSpace(*l)) + "); проверку подписи не отключаем");
    }
    any = true;
  }
  if (!any) return base::Fail("RequireSignedAppInit_DLLs=1 — AvCNG нет в AppInit_DLLs; проверку подписи не отключаем");
  return base::Ok();
}

}  // namespace

// Turns commas and quotes into blanks, splits there and judges the bare file name of each piece.
// For example "C:\Windows\System32\avcng.dll",avcsp.dll gives two accepted names, while one more
// entry such as other.dll makes the whole list fail. A path with a blank in it splits in two, and
// its first half is then judged as a name of its own.
bool appInitOnlyCryptoProvider(std::string_view list) {
  std::string s = base::ReplaceAll(list, ",", " ");
  s = base::ReplaceAll(s, "\"", " ");
  auto entries = base::Fields(s);
  if (entries.empty()) return false;
  for (const auto& e : entries) {
    std::string name = base::ToLower(e);
    if (auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    // A name without a dot may stand, as Windows adds .dll itself when loading; any other
    // extension is refused.
    if (!name.ends_with(".dll") && name.find('.') != std::string::npos) return false;
    if (!base::Contains(name, "avcng") && !base::Contains(name, "avcsp")) return false;
  }
  return true;
}

SecureBootInfo DetectSecureBoot() {
  auto v = reg::GetDWord(kSecureBootKey, "UEFISecureBootEnabled");
  // Known stays false here, and the gate blocks only on Known and Enabled together, so an
  // unreadable state does not stop a launch by itself.
  if (!v) return {false, false, "состояние Secure Boot неизвестно"};
  if (*v != 0) {
    return {true, true, "Secure Boot Вкл. — avcng.dll не загрузится; TLS к " + BusinessLabels() + " упадёт (EDGE.pdf)"};
  }
  return {true, false, "Secure Boot Откл."};
}

// Naming the library is not enough: LoadAppInit_DLLs must be non-zero as well, or Windows ignores
// the list. With avcng.dll listed and a load value of 0 the result is false, and the detail shows
// both values. An empty detail means that the key itself is missing.
std::pair<bool, std::string> readAppInit(Hive root, const std::string& path) {
  const reg::Key key{root, path};
  if (!reg::KeyExists(key)) return {false, ""};
  const std::string list = reg::GetString(key, "AppInit_DLLs").value_or("");
  const std::uint32_t load = reg::GetDWord(key, "LoadAppInit_DLLs").value_or(0);
  const std::string lower = base::ToLower(list);
  if ((base::Contains(lower, "avcng") || base::Contains(lower, "avcsp")) && load != 0)
    return {true, std::string(base::TrimSpace(list))};
  if (!list.empty() || load != 0) return {false, fmt::format("LoadAppInit={} AppInit={}", load, base::Quote(list))};
  return {false, "LoadAppInit=0, список пуст"};
}

AvestAppInitInfo DetectAvestAppInit() {
  auto [f64, d64] = readAppInit(Hive::LocalMachine, kAppInitKey64);
  auto [f32, d32] = readAppInit(Hive::LocalMachine, kAppInitKey32);
  // One view is enough for success; the detail names the views that have it.
  if (f64 || f32) {
    std::vector<std::string> parts;
    if (f64) parts.push_back("64: " + d64);
    if (f32) parts.push_back("32: " + d32);
    return {true, base::Join(parts, "; ")};
  }
  std::string detail = "avcng.dll не в AppInit_DLLs";
  // The 64-bit detail is empty only when its key is missing, and only then does the 32-bit finding
  // appear in the text.
  if (!d64.empty()) {
    detail += " (" + d64 + ")";
  } else if (!d32.empty()) {
    detail += " (" + d32 + ")";
  }
  return {false, detail};
}

std::pair<bool, bool> requireSignedAppInit() {
  auto v = reg::GetDWord(reg::Key{Hive::LocalMachine, kAppInitKey64}, "RequireSignedAppInit_DLLs");
  // An absent value is reported as not known, which ensureRequireSignedAppInitOff treats as
  // nothing to switch off.
  if (!v) return {false, false};
  return {*v != 0, true};
}

std::pair<bool, std::string> DetectIE11Feature() {
  const reg::Key key{Hive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer"};
  if (!reg::KeyExists(key)) return {false, "IE registry missing"};
  // svcVersion goes first because newer Internet Explorer releases keep a 9.x number in Version
  // for compatibility. Any non-blank version answers true.
  auto v = reg::GetString(key, "svcVersion");
  if (!v) v = reg::GetString(key, "Version");
  if (!v || base::TrimSpace(*v).empty()) return {false, "Internet Explorer не обнаружен"};
  return {true, "IE " + *v};
}

base::Status setRequireSignedAppInit(std::uint32_t value) {
  // The 64-bit value is the one Windows and the check read.
  auto s64 = reg::SetDWord(reg::Key{Hive::LocalMachine, kAppInitKey64}, "RequireSignedAppInit_DLLs", value);
  (void)reg::SetDWord(reg::Key{Hive::LocalMachine, kAppInitKey32}, "RequireSignedAppInit_DLLs", value);
  return s64;
}

// Returns Ok when the value is absent or already 0. The library list is checked before the choice
// between writing and queueing, so a list with other libraries produces no request either. Without
// HKLM rights the call queues the work and still fails, because the value is unchanged at that
// moment; a later call succeeds once the service has written 0.
base::Status ensureRequireSignedAppInitOff() {
  auto [on, known] = requireSignedAppInit();
  if (!known || !on) return base::Ok();
  if (auto st = AppInitAllowsUnsigned(); !st) return st;
  if (!CanApplyMachinePolicies()) {
    (void)queuePendingRequireSignedOff();
    if (auto mns = Get("mns")) (void)queuePendingApply(*mns);
    return base::Fail("RequireSignedAppInit_DLLs=1 — служба OrvidAgent должна сбросить в 0 (иначе AvCNG не в процессе IE)");
  }
  if (auto st = setRequireSignedAppInit(0); !st) {
    return base::Fail(base::Error::WithCause("RequireSignedAppInit_DLLs=1 (AvCNG не загрузится): " + st.error().text(),
                                             st.error()));
  }
  return base::Ok();
}

base::Status ServiceApplyRequireSignedOff() {
  if (!CanApplyMachinePolicies()) return base::Fail("HKLM required");
  // Without a stamp there is no request, and the value is left as it is.
  if (!serviceReadStamp(kStampRequireSignedOff)) return base::Ok();
  auto [on, known] = requireSignedAppInit();
  if (known && on) {
    // The list may have changed since the request was queued, so it is checked again here. A
    // refusal removes the stamp, otherwise the same request would come back on later service
    // passes.
    if (auto st = AppInitAllowsUnsigned(); !st) {
      agentlog::Warn("pending.requiresignedoff refused: {}", st.error().text());
      clearPendingRequireSignedOff();
      return st;
    }
    // Returning before the stamp is cleared keeps the request for another attempt.
    if (auto st = setRequireSignedAppInit(0); !st) return st;
  }
  clearPendingRequireSignedOff();
  return base::Ok();
}

// Secure Boot comes first because Windows does not load AppInit libraries while it is on, so the
// later findings would only be consequences. Switching the signature demand off waits until the
// earlier checks have passed.
base::Status CheckMNSNetworkCrypto() {
  const SecureBootInfo sb = DetectSecureBoot();
  if (sb.Known && sb.Enabled) {
    return base::Fail("Secure Boot Вкл. — выключите в BIOS (EDGE.pdf), иначе TLS к " + BusinessLabels() + " не заработает");
  }
  const AvestAppInitInfo ai = DetectAvestAppInit();
  const AvestInfo avest = DetectAvestCached();
  if (!ai.OK) {
    // Known here implies off, as the enabled case has returned above. With the state unknown, a
    // missing entry stops the launch only if the provider itself was detected.
    if (sb.Known) {
      return base::Fail("нет AppInit avcng.dll — переустановите криптоПО с " + hosts::CCSite() + " после отключения Secure Boot");
    }
    if (avest.OK) {
      return base::Fail("нет AppInit avcng.dll (часто из\u2011за Secure Boot Вкл.) — см. EDGE.pdf: Secure Boot = Откл.");
    }
  }
  if (auto st = ensureRequireSignedAppInitOff(); !st) return st;
  // The plugin is judged only when the provider was found.
  if (avest.OK && !avest.HasPlugin) {
    return base::Fail("нет плагина AvCMXWebP — портал МНС без него не видит ЭЦП; установите полный комплект с " +
                      hosts::CCSite() + " (сейчас: " + avest.Detail + ")");
  }
  return base::Ok();
}

void DumpMNSLaunchDiagnostics(const std::string& phase, const std::optional<base::Error>& err, const ResourceLogFn& log) {
  // An empty callback means no logging, and none of the detectors below run.
  if (!log) return;
  log("phase=" + phase);
  const SecureBootInfo sb = DetectSecureBoot();
  log(fmt::format("secure_boot known={} enabled={} detail={}", sb.Known, sb.Enabled, sb.Detail));
  const AvestAppInitInfo ai = DetectAvestAppInit();
  log(fmt::format("appinit ok={} detail={}", ai.OK, ai.Detail));
  auto [on, known] = requireSignedAppInit();
  log(known ? fmt::format("RequireSignedAppInit_DLLs={}", on) : std::string("RequireSignedAppInit_DLLs=unknown"));
  auto [ie, ie_detail] = DetectIE11Feature();
  log(fmt::format("ie11 ok={} detail={}", ie, ie_detail));
  auto [bits, src] = effectiveSecureProtocols();
  log(fmt::format("SecureProtocols=0x{:X} source={} want=0x{:X}", bits, src, kProtoTLS));
  log(fmt::format("schannel_ok={} needs_reboot={}", SchannelClientProtocolsOK(), SchannelNeedsReboot()));
  const AvestInfo avest = DetectAvestCached();
  log(fmt::format("avest ok={} detail={}", avest.OK, avest.Detail));
  // The last line gives the outcome of the phase: the caller's error, or OK when none was passed.
  log(err ? "ERROR " + err->text() : std::string("OK"));
}

}  // namespace orvid::resources
