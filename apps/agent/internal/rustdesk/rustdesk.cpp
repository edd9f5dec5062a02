/*
 * Keeps the last detection result for 20 s and builds the inventory's password summary, whose
 * message comes from it. DetectCached returns the stored Status while fresh, otherwise it runs
 * Detect and stores the result through SetDetectCache. One mutex guards the value and its time.
 */
#include "internal/rustdesk/rustdesk.h"

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/sys/crypto.h"

namespace orvid::rustdesk {
namespace {

constexpr auto kCacheTTL = std::chrono::seconds(20);

std::mutex g_cache_mu;
std::optional<Status> g_cache;
base::WallTime g_cache_at{};

}  // namespace

Status Detect() {
  Status s;
  s.Message = "Orvid RD не установлен";
  return s;
}

Status DetectCached() {
  {
    std::lock_guard lk(g_cache_mu);
    const auto now = base::Now();
    // An entry stamped later than now, after the wall clock was set back, counts as stale instead
    // of living on until the clock catches up.
    if (g_cache && now >= g_cache_at && now - g_cache_at < kCacheTTL) return *g_cache;
  }
  // The lock is already released: SetDetectCache takes the same non-recursive mutex and would
  // deadlock.
  Status s = Detect();
  SetDetectCache(s);
  return s;
}

void SetDetectCache(const Status& s) {
  std::lock_guard lk(g_cache_mu);
  g_cache = s;
  g_cache_at = base::Now();
}

void InvalidateDetectCache() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

std::string PasswordFingerprint(std::string_view password) {
  std::string_view p = base::TrimSpace(password);
  if (p.empty()) return "empty";
  return sys::Sha256Hex(p).substr(0, 8);
}

nlohmann::json SecurityForInventory(const std::string& stored_password, const std::string& password_sync_fp) {
  const Status st = DetectCached();
  return nlohmann::json{
      {"permanent_configured", false},
      {"temporary_readable", false},
      {"password_fp", PasswordFingerprint(stored_password)},
      {"password_len", stored_password.size()},
      {"password_sync_fp", password_sync_fp},
      {"password_toml_ok", false},
      {"message", st.Message},
  };
}

}  // namespace orvid::rustdesk
