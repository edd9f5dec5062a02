/*
 * Builds a JSON object describing the machine from a set of query functions, any of which may fail
 * without spoiling the rest. CollectInventory runs small group builders in a fixed order: each
 * reads its inputs through Query and returns an object or nothing, and Merge folds that into the
 * result. Later groups overwrite keys set earlier, so the order decides which source supplies
 * cpus_logical. Sizes and percentages pass through RoundTenth and then SetFigure, which settles
 * their number type.
 */
#include "internal/platform/inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/rfc3339.h"

namespace orvid::platform {
namespace {

using nlohmann::json;

constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;
constexpr std::uint64_t kMinVolumeBytes = 1ull << 30;

// Halves go up for the non-negative figures here.
double RoundTenth(double x) { return std::trunc(x * 10 + 0.5) / 10; }

// Whole figures become integers so the encoder writes 16, not 16.0.
std::optional<json> Figure(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // Below 2^53 a double holds whole numbers exactly, and the bound also keeps the cast within
  // int64 range.
  if (x == std::trunc(x) && std::fabs(x) < 9007199254740992.0) return json(static_cast<std::int64_t>(x));
  return json(x);
}

// A non-finite figure leaves the key out, rather than storing a null.
void SetFigure(json& j, const char* key, double x) {
  if (auto v = Figure(x)) j[key] = std::move(*v);
}

template <class T>
std::optional<T> Query(const std::function<base::Result<T>()>& fn) {
  // Calling an empty std::function would throw, so it is turned into a plain failure first.
  if (!fn) return std::nullopt;
  auto r = fn();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string OsPlatform(const sys::OsVersion& v) {
  std::string name = v.product_name;
  // Windows 11 still calls itself "Windows 10" in ProductName.
  if (v.build >= 22000) {
    // Only the matched text is replaced: "Windows 10 Pro" at build 22631 becomes "Windows 11 Pro",
    // while a name without "Windows 10" stays as it is.
    if (auto pos = name.find("Windows 10"); pos != std::string::npos) name.replace(pos, 10, "Windows 11");
  }
  if (!name.starts_with("Microsoft")) name = "Microsoft " + name;
  if (!v.service_pack.empty()) name += " " + v.service_pack;
  return name;
}

std::string OsFamily(std::uint32_t product_type) {
  switch (product_type) {
    case 1:
      return "Standalone Workstation";
    case 2:
      return "Server (Domain Controller)";
    case 3:
      return "Server";
    default:
      // An unknown type gives an empty text, so HostGroup still stores os_family and keeps its
      // other keys.
      return "";
  }
}

// 8-4-4-4-12 hex digits; anything else would make a poor fingerprint.
std::optional<std::string> NormaliseGuid(std::string_view guid) {
  if (guid.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < guid.size(); ++i) {
    // std::isxdigit and std::tolower are undefined for negative values, which a plain char can
    // hold.
    const unsigned char c = static_cast<unsigned char>(guid[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(c)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::optional<json> HostGroup(const InventorySources& src) {
  auto host = Query(src.host_name);
  auto os = Query(src.os_version);
  auto uptime = Query(src.uptime_seconds);
  auto guid = Query(src.machine_guid);
  // Nothing is written until all four queries have succeeded, which keeps the group all or none.
  if (!host || !os || !uptime || !guid) return std::nullopt;
  auto id = NormaliseGuid(*guid);
  if (!id) return std::nullopt;
  json g = json::object();
  g["hostname"] = *host;
  g["os_platform"] = OsPlatform(*os);
  g["os_family"] = OsFamily(os->product_type);
  g["os_version"] = os->display_version;
  g["kernel"] =
      fmt::format("{}.{}.{}.{} Build {}.{}", os->major, os->minor, os->build, os->ubr, os->build, os->ubr);
  g["uptime_sec"] = *uptime;
  g["host_id"] = *id;
  return g;
}

std::optional<json> ProcessorGroup(const InventorySources& src) {
  auto packages = Query(src.processor_packages);
  if (!packages || packages->empty()) return std::nullopt;
  const sys::ProcessorPackage& p = packages->front();
  json g = json::object();
  g["cpu_model"] = p.model;
  // This is the logical processor count of the first package alone, so it can differ from
  // cpus_logical.
  g["cpu_cores"] = static_cast<std::int32_t>(p.logical);
  SetFigure(g, "cpu_mhz", p.mhz);
  g["cpu_vendor"] = p.vendor;
  return g;
}

std::optional<json> MemoryGroup(const InventorySources& src) {
  auto m = Query(src.memory);
  if (!m) return std::nullopt;
  // The values are unsigned: without the test, available above total would wrap to a huge used
  // figure.
  const std::uint64_t used = m->total > m->available ? m->total - m->available : 0;
  json g = json::object();
  SetFigure(g, "mem_total_mb", RoundTenth(static_cast<double>(m->total) / kMiB));
  SetFigure(g, "mem_used_mb", RoundTenth(static_cast<double>(used) / kMiB));
  SetFigure(g, "mem_available_mb", RoundTenth(static_cast<double>(m->available) / kMiB));
  // The percentage is the source's own load figure and is not worked out from used and total, so
  // the two need not agree exactly.
  SetFigure(g, "mem_used_pct", RoundTenth(static_cast<double>(m->load_pct)));
  return g;
}

std::optional<json> Disks(const InventorySources& src) {
  // Volumes that could not be read are not listed; the rest still are, so one
  // empty optical drive does not hide every disk.
  auto listing = Query(src.volumes);
  // volume_space takes an argument and so bypasses Query; its emptiness has to be checked here.
  if (!listing || !src.volume_space) return std::nullopt;
  json disks = json::array();
  for (const auto& v : listing->volumes) {
    auto space = src.volume_space(v.mount);
    // The size limit also keeps a zero total away from the division for used_pct.
    if (!space || space->total < kMinVolumeBytes) continue;
    const std::uint64_t free = std::min(space->free, space->total);
    const std::uint64_t used = space->total - free;
    json d = json::object();
    d["mount"] = v.mount;
    d["fstype"] = v.fstype;
    SetFigure(d, "total_gb", RoundTenth(static_cast<double>(space->total) / kGiB));
    SetFigure(d, "used_gb", RoundTenth(static_cast<double>(used) / kGiB));
    SetFigure(d, "free_gb", RoundTenth(static_cast<double>(free) / kGiB));
    // Computed from bytes, not from the rounded sizes: 254.5 of 256 GiB is 99.41, stored as 99.4.
    SetFigure(d, "used_pct",
              RoundTenth(100.0 * static_cast<double>(used) / static_cast<double>(space->total)));
    disks.push_back(std::move(d));
  }
  if (disks.empty()) return std::nullopt;
  return disks;
}

// A group that throws (allocation, a source's own exception) is left out like
// one that fails.
template <class Fn>
void Merge(json& inv, Fn&& group) {
  try {
    // The group is complete before inv is touched, so a throw inside it leaves no partial keys.
    // update overwrites keys that already exist.
    if (auto g = group()) inv.update(*g);
  } catch (...) {
  }
}

}  // namespace

InventorySources SystemInventorySources() {
  InventorySources s;
  s.host_name = sys::HostName;
  s.os_version = sys::ReadOsVersion;
  s.uptime_seconds = sys::UptimeSeconds;
  s.machine_guid = sys::MachineGuid;
  s.processor_packages = sys::ListProcessorPackages;
  s.process_processor_count = sys::ProcessProcessorCount;
  s.logical_processor_count = sys::LogicalProcessorCount;
  s.physical_core_count = sys::PhysicalCoreCount;
  s.cpu_load_pct = sys::CpuLoadPercent;
  s.memory = sys::ReadMemoryStatus;
  s.volumes = sys::ListVolumes;
  s.volume_space = sys::ReadVolumeSpace;
  s.now = [] { return base::Now(); };
  return s;
}

nlohmann::json CollectInventory() {
  try {
    return CollectInventory(SystemInventorySources());
  } catch (...) {
    return json::object();
  }
}

nlohmann::json CollectInventory(const InventorySources& src) {
  json inv = json::object();
  try {
    inv["arch"] = "amd64";
    inv["os"] = "windows";
    // A first value for cpus_logical, which stands only if the logical processor query further
    // down fails.
    Merge(inv, [&]() -> std::optional<json> {
      auto n = Query(src.process_processor_count);
      if (!n) return std::nullopt;
      return json{{"cpus_logical", *n}};
    });
    inv["agent_go"] = "gcc " __VERSION__;
    Merge(inv, [&]() -> std::optional<json> {
      // Falling back to the process clock lets collected_at be set even when the sources are
      // empty.
      const base::WallTime t = src.now ? src.now() : base::Now();
      return json{{"collected_at", base::FormatRFC3339UTC(t)}};
    });

    Merge(inv, [&] { return HostGroup(src); });
    Merge(inv, [&] { return ProcessorGroup(src); });
    Merge(inv, [&]() -> std::optional<json> {
      json g = json::object();
      // The two counts are independent, so one can be missing without the other. With neither, the
      // empty object merges as nothing.
      if (auto n = Query(src.logical_processor_count)) g["cpus_logical"] = *n;
      if (auto n = Query(src.physical_core_count)) g["cpus_physical"] = *n;
      return g;
    });
    Merge(inv, [&]() -> std::optional<json> {
      auto pct = Query(src.cpu_load_pct);
      // Two levels of absence: the query may fail, or succeed without having a load figure.
      if (!pct || !*pct) return std::nullopt;
      json g = json::object();
      SetFigure(g, "cpu_used_pct", RoundTenth(**pct));
      return g;
    });
    Merge(inv, [&] { return MemoryGroup(src); });
    Merge(inv, [&]() -> std::optional<json> {
      auto disks = Disks(src);
      if (!disks) return std::nullopt;
      // Merge needs an object to update from, so the array is wrapped under its key.
      return json{{"disks", std::move(*disks)}};
    });
  } catch (...) {
    // Keep what was collected before the failure.
  }
  return inv;
}

}  // namespace orvid::platform
