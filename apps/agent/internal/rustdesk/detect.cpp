// Detection of the copy, the derived status word and message, the detection
// cache, the version and the key gate.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "orvid_build_config.h"

namespace orvid::rustdesk {
namespace {

// A stored result is served while its age is strictly below this, so one that is exactly 20
// seconds old already causes a new Detect.
constexpr auto kDetectFor = std::chrono::seconds(20);

// Guards g_cache and g_cache_at together, so a status is never paired with the time of another
// one.
std::mutex g_cache_mu;
std::optional<Status> g_cache;
base::MonoTime g_cache_at{};

// The file time is kept beside the version because the path alone cannot show that the program
// there was replaced.
struct VersionEntry {
  std::string version;
  std::filesystem::file_time_type mtime;
  base::MonoTime checked;
};
std::mutex g_ver_mu;
// Keyed by the UTF-8 path of the program and guarded by g_ver_mu, which is separate from the lock
// of the status cache.
std::map<std::string, VersionEntry> g_versions;

// Ignores case and surrounding blanks, so " Ready " counts as "ready".
bool WordIs(std::string_view w, std::string_view want) { return base::EqualFold(base::TrimSpace(w), want); }

}  // namespace

nlohmann::json StatusJSON(const Status& s) {
  nlohmann::json j{{"installed", s.Installed}, {"path", s.Path},       {"id", s.ID},
                   {"status", s.Status},       {"host", s.Host},       {"version", s.Version},
                   {"service", s.Service},     {"service_ok", s.ServiceOK}, {"ready", s.Ready},
                   {"outbound_ok", s.OutboundOK}, {"message", s.Message}, {"needs_upgrade", s.NeedsUpgrade}};
  // The last two keys are optional: a reader must take a missing permanent_password as not set,
  // and a missing service_key_verified as false.
  if (!s.PermanentPassword.empty()) j["permanent_password"] = s.PermanentPassword;
  if (s.ServiceKeyVerified) j["service_key_verified"] = true;
  return j;
}

// Collects the raw facts first (image, version, process, ID, host) and leaves the verdict to
// recomputeDetectFlags. Without an image it returns early with only a message, so the status word
// stays at its default.
Status Detect() {
  Status st;
  const Path exe = findExe();
  if (exe.empty()) {
    st.Message = "Orvid RustDesk не найден";
    return st;
  }
  st.Installed = true;
  st.Path = base::PathU8(exe);
  st.Status = "installed";
  st.Version = cachedVersionOnly(st.Path);
  // An unknown version is empty and never asks for an upgrade; without that test it would parse as
  // 0.0.0 and compare as the oldest possible one.
  st.NeedsUpgrade = !st.Version.empty() && compareSemver(st.Version, kMinVersion) < 0;
  if (ServerProcessRunning()) {
    st.Service = "running";
    st.ServiceOK = true;
  } else {
    st.Service = "stopped";
  }
  std::string id = readIDFromConfig();
  // The config is asked first and the marker second, and either value counts only if it passes
  // isPlatformSeqID. If both fail, the ID stays empty and the copy cannot become ready.
  if (isPlatformSeqID(id)) {
    st.ID = id;
  } else if (std::string m = readHardSeedMarker(); isPlatformSeqID(m)) {
    st.ID = m;
  }
  if (std::string h = readHostFromConfig(); !h.empty()) st.Host = h;
  // Has to come before the texts below, because the recompute clears Message and would wipe them.
  st = recomputeDetectFlags(st);
  // The heartbeat's message says in plain words what keeps the copy down.
  if (!st.ServiceOK) {
    // A known blocker replaces the general "not running" text, while a pending settings change on
    // a running copy is appended after " · " and keeps the text already there.
    if (std::string b = CopyBlocker(); !b.empty()) st.Message = b;
  } else if (std::string why = PendingCopyChangeWhy(); !why.empty()) {
    st.Message += std::string(st.Message.empty() ? "" : " · ") + "изменение настроек ждёт перезапуска Orvid RD" + why;
  }
  return st;
}

// Derives OutboundOK, Ready, Status and Message from the facts in st. The profile check is passed
// in so the rules can be run without the real bundle; an empty function counts as a good profile.
Status recomputeDetectFlagsWith(const std::function<bool()>& profile_ok, Status st) {
  const bool I = st.Installed, D = !st.ID.empty(), S = st.ServiceOK, U = st.NeedsUpgrade;
  const bool P = profile_ok ? profile_ok() : true;
  // Fills in a missing host before H is computed below, so a copy with a plausible ID and a good
  // profile is judged as being on the default host and not as foreign.
  if (I && st.Host.empty() && isPlausibleRustDeskID(st.ID) && P) st.Host = DefaultServerConfig().Host;
  const bool H = IsOurRendezvousHost(st.Host);
  st.OutboundOK = I && H && P;
  st.Ready = false;
  st.Message.clear();
  // A known ID on a foreign or missing host outranks the remaining cases: the early return keeps
  // the upgrade and server texts from hiding it.
  if (D && !H) {
    st.Status = "installed";
    std::string shown = base::TrimSpace(st.Host).empty() ? "публичный / не задан" : st.Host;
    st.Message = "Orvid RD не на нашем сервере (сейчас: " + shown + ") — агент перенастроит";
    return st;
  }
  if (U && I) st.Message = "Рекомендуется обновление Orvid RD";
  if (D && H) st.Status = "configured";
  // A pending upgrade blocks "ready". With ID, host and server all in order but U set, the status
  // stays "configured" and the upgrade text from above survives to the end.
  if (D && S && !U && H) {
    if (P) {
      st.Status = "ready";
      st.Ready = true;
      st.Message = "Готов принимать поддержку · " + st.Host;
    } else {
      st.Status = "configured";
      st.Message = "Orvid RD без host+key — агент донастроит";
    }
    return st;
  }
  // Here the upgrade hint gives way to a stopped server or a missing ID. Example: installed, ID
  // known, our host, good profile, server stopped. Without U the message is empty and the last
  // branch fills it; with U this branch overwrites the hint.
  if (!st.OutboundOK || !st.Message.empty()) {
    if (I && !S) {
      st.Message = "Orvid RD установлен; --server не запущен";
    } else if (I && !D) {
      st.Status = "installed";
      st.Message = "ID не получен — агент дочитает после старта --server";
    }
  } else if (I && !S) {
    st.Message = "Установлен; --server не запущен — агент поднимет при inbound";
  }
  return st;
}

Status recomputeDetectFlags(Status st) {
  st = recomputeDetectFlagsWith(BundleProfileOK, std::move(st));
  // The copy answers under a ghost ID: engineers dialling the platform's ID reach nobody.
  if (std::string g = ghostIDText(); !g.empty() && st.Installed) {
    st.Ready = false;
    if (st.Status == "ready") st.Status = "configured";
    st.Message = g;
  }
  return st;
}

// Drops an ID that fails isPlatformSeqID and looks it up again in the order Detect uses. The flags
// are recomputed even when the ID was fine, since they depend on the other fields too.
Status refreshIDIfMissing(Status st) {
  if (!isPlatformSeqID(st.ID) && st.Installed) {
    st.ID.clear();
    if (std::string id = readIDFromConfig(); isPlatformSeqID(id)) {
      st.ID = id;
    } else if (std::string m = readHardSeedMarker(); isPlatformSeqID(m)) {
      st.ID = m;
    }
  }
  return recomputeDetectFlags(std::move(st));
}

// The lock is released before Detect runs: SetDetectCache takes the same non-recursive mutex, and
// a slow detection would otherwise block other readers. Two callers that both find the cache stale
// may therefore both detect, and the later one to finish is kept.
Status DetectCached() {
  {
    std::lock_guard lk(g_cache_mu);
    if (g_cache && base::MonoNow() - g_cache_at < kDetectFor) return *g_cache;
  }
  Status s = Detect();
  SetDetectCache(s);
  return s;
}

void SetDetectCache(const Status& s) {
  std::lock_guard lk(g_cache_mu);
  g_cache = s;
  g_cache_at = base::MonoNow();
}

void InvalidateDetectCache() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
  g_cache_at = {};
}

// Gives an empty string for an empty path, a file that is no portable image or an unreadable file
// time; Detect reads that as "version unknown".
std::string cachedVersionOnly(const std::string& exe) {
  if (exe.empty()) return {};
  const Path p = base::U8Path(exe);
  if (!isPortableImage(p)) return {};
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
  std::lock_guard lk(g_ver_mu);
  auto it = g_versions.find(exe);
  // A changed file time makes the entry stale, and the assignment below then overwrites it.
  if (it != g_versions.end() && it->second.mtime == mtime) return it->second.version;
  g_versions[exe] = VersionEntry{kBundledVersion, mtime, base::MonoNow()};
  return kBundledVersion;
}

// Reads up to three numeric parts; missing ones count as 0 and further ones are ignored. "v1.4"
// gives 1, 4, 0, and "1.4.9-rc2" gives 1, 4, 9 because reading stops at the first non-digit after
// the number.
Ver3 splitVer(std::string_view v) {
  v = base::TrimPrefix(v, "v");
  auto parts = base::Split(v, ".");
  int out[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    const std::string& p = parts[i];
    size_t a = 0;
    while (a < p.size() && !(p[a] >= '0' && p[a] <= '9')) ++a;
    // The bound stops after nine digits at most: the largest result is 999999999, which still fits
    // an int in the cast below.
    long long n = 0;
    while (a < p.size() && p[a] >= '0' && p[a] <= '9' && n < 100000000) n = n * 10 + (p[a++] - '0');
    out[i] = static_cast<int>(n);
  }
  return {out[0], out[1], out[2]};
}

// Compares as numbers, not as text: "1.4.9" against "1.4.10" gives -1 since 9 < 10, whereas a
// string comparison would say the opposite.
int compareSemver(std::string_view a, std::string_view b) {
  Ver3 x = splitVer(a), y = splitVer(b);
  const int xs[3] = {x.a, x.b, x.c}, ys[3] = {y.a, y.b, y.c};
  for (int i = 0; i < 3; ++i) {
    if (xs[i] < ys[i]) return -1;
    if (xs[i] > ys[i]) return 1;
  }
  return 0;
}

// An empty platform key means there is nothing to compare, so the status passes unchanged. On a
// mismatch OutboundOK always drops, but the word becomes "key_mismatch" only for a ready or
// outbound copy, or for one with an ID in an early state.
Status applyKeyGate(bool match, const std::string& key, const std::string& copy_fp, Status st) {
  const std::string k = normalizeKey(key);
  if (k.empty() || match) return st;
  st.OutboundOK = false;
  if (st.Ready || WordIs(st.Status, "ready") || WordIs(st.Status, "outbound_ok")) {
    st.Ready = false;
    st.Status = "key_mismatch";
    std::string local = base::TrimSpace(copy_fp).empty() ? "публичный / не задан" : copy_fp;
    st.Message = "Orvid RD key ≠ API (local " + local + " vs api " + KeyFingerprint(k) + ")";
  } else if (!st.ID.empty() && (st.Status == "configured" || st.Status == "installed" || st.Status.empty())) {
    st.Status = "key_mismatch";
    // An existing message is kept here because it may name a more specific obstacle than the key.
    if (st.Message.empty()) st.Message = "Orvid RD key ≠ API — агент перезапишет конфиг";
  }
  return st;
}

Status GateReadyOnAPIKey(const std::string& api_host, const std::string& api_key, Status st) {
  const std::string k = normalizeKey(api_key);
  if (k.empty()) return st;
  ConfigCheck chk = ServiceConfigCheck(api_host, k);
  // With a readable config the comparison decides, and its result also sets or clears the trusted
  // fingerprint. copy_fp stays empty if no key can be parsed, which applyKeyGate shows as "not
  // set".
  if (chk.readable) {
    std::string copy_fp;
    if (auto text = readServiceConfigTOML()) {
      std::string ck = parseKeyFromTOML(*text);
      if (!ck.empty()) copy_fp = KeyFingerprint(ck);
    }
    SetTrustedServiceKeyFP(chk.match ? KeyFingerprint(k) : std::string());
    return applyKeyGate(chk.match, k, copy_fp, st);
  }
  // An unreadable config proves no mismatch, so "ready" survives if the key is already trusted or
  // verified; otherwise it falls to "configured".
  if (!KeyTrustMatches(k) && !st.ServiceKeyVerified && (st.Ready || WordIs(st.Status, "ready"))) {
    st.Ready = false;
    st.Status = "configured";
    st.Message = "Orvid RD config unreadable — агент перезапишет host+key";
  }
  return st;
}

void ResetDetectStateForTesting() {
  // Takes and releases the cache lock before g_ver_mu is taken, so the two locks are never held
  // together.
  InvalidateDetectCache();
  std::lock_guard lk(g_ver_mu);
  g_versions.clear();
}

namespace testing {
void ResetPackageState() {
  resetServerConfigCacheForTesting();
  ResetBundleStateForTesting();
  ResetDetectStateForTesting();
  ResetIDStateForTesting();
  forgetWrittenPasswordForTesting();
  SetTrustedServiceKeyFP("");
}
}  // namespace testing

}  // namespace orvid::rustdesk
