// The processor-load bookkeeping shared by both system layers: the previous
// sample of ReadCpuTimes and the share between it and the next.
#include <mutex>
#include <optional>

#include "internal/sys/sysinfo.h"

namespace orvid::sys {

namespace {

std::mutex load_mu;
std::optional<CpuTimes> load_prev;

// The first load measurement counts from process start.
const bool load_seeded = [] {
  if (auto t = ReadCpuTimes()) load_prev = *t;
  return true;
}();

}  // namespace

base::Result<std::optional<double>> CpuLoadPercent() {
  (void)load_seeded;
  auto now = ReadCpuTimes();
  if (!now) return std::unexpected(now.error());
  std::lock_guard lk(load_mu);
  if (!load_prev) {
    load_prev = *now;
    return std::optional<double>();
  }
  auto pct = LoadBetween(*load_prev, *now);
  if (pct || now->idle < load_prev->idle || now->busy < load_prev->busy) load_prev = *now;
  return pct;
}

}  // namespace orvid::sys
