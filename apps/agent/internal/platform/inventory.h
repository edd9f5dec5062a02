// The description of this computer that the platform keeps: operating system,
// host identity, processor, memory and volumes, with the time of collection.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/sys/sysinfo.h"

namespace orvid::platform {

// Where the figures come from. An empty function counts as a failed query.
struct InventorySources {
  std::function<base::Result<std::string>()> host_name;
  std::function<base::Result<sys::OsVersion>()> os_version;
  std::function<base::Result<std::uint64_t>()> uptime_seconds;
  std::function<base::Result<std::string>()> machine_guid;
  std::function<base::Result<std::vector<sys::ProcessorPackage>>()> processor_packages;
  std::function<base::Result<int>()> process_processor_count;
  std::function<base::Result<int>()> logical_processor_count;
  std::function<base::Result<int>()> physical_core_count;
  std::function<base::Result<std::optional<double>>()> cpu_load_pct;
  std::function<base::Result<sys::MemoryStatus>()> memory;
  std::function<base::Result<sys::VolumeListing>()> volumes;
  std::function<base::Result<sys::VolumeSpace>(const std::string& mount)> volume_space;
  std::function<base::WallTime()> now;
};

// The sys facility and the process clock.
InventorySources SystemInventorySources();

// Never fails and never throws: a group whose query fails is left out.
//   arch, os, cpus_logical, agent_go, collected_at (UTC, "...Z")
//   hostname, os_platform, os_family, os_version, kernel, uptime_sec, host_id
//     (all or none; host_id is the lower-cased 36-character machine GUID)
//   cpu_model, cpu_cores, cpu_mhz, cpu_vendor (first processor package)
//   cpus_physical, cpu_used_pct
//   mem_total_mb, mem_used_mb, mem_available_mb, mem_used_pct (MiB)
//   disks: [{mount, fstype, total_gb, used_gb, free_gb, used_pct}] (GiB,
//     volumes of at least 1 GiB; a volume that cannot be read is skipped)
// Derived figures are rounded to 0.1; a whole figure is stored as an integer so
// that it encodes as 16 rather than 16.0.
nlohmann::json CollectInventory();
nlohmann::json CollectInventory(const InventorySources& sources);

}  // namespace orvid::platform
