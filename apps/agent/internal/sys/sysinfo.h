// Facts about the computer: host, operating system, processors, memory and
// volumes. Text is UTF-8; sizes are bytes.
//
// The stand-in reads the Linux machine it runs on (/proc, statvfs,
// /etc/machine-id) so that callers see real-looking figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

// GetComputerNameExW(ComputerNamePhysicalDnsHostname).
[[nodiscard]] base::Result<std::string> HostName();

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t ubr = 0;           // update build revision; 0 when Windows has none
  std::uint32_t product_type = 0;  // 1 workstation, 2 domain controller, 3 server
  std::string product_name;        // as Windows writes it, e.g. "Windows 10 Pro"
  std::string display_version;     // e.g. "22H2"; empty on Windows that have none
  std::string service_pack;        // e.g. "Service Pack 1"; empty when none
};
[[nodiscard]] base::Result<OsVersion> ReadOsVersion();

[[nodiscard]] base::Result<std::uint64_t> UptimeSeconds();

// The machine GUID as stored, not normalised.
[[nodiscard]] base::Result<std::string> MachineGuid();

struct ProcessorPackage {
  std::string model;   // "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"
  std::string vendor;  // "GenuineIntel"
  double mhz = 0;      // rated clock
  int logical = 0;     // logical processors in this package
};
// Socket order; the error when the packages cannot be listed.
[[nodiscard]] base::Result<std::vector<ProcessorPackage>> ListProcessorPackages();

// Logical processors this process may run on (its affinity).
[[nodiscard]] base::Result<int> ProcessProcessorCount();
// Logical processors of the whole system, all processor groups.
[[nodiscard]] base::Result<int> LogicalProcessorCount();
[[nodiscard]] base::Result<int> PhysicalCoreCount();

// Accumulated processor time of all processors, any unit as long as it is one.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t busy = 0;
};
[[nodiscard]] base::Result<CpuTimes> ReadCpuTimes();

// Busy share between two samples in percent; nullopt when no time passed.
inline std::optional<double> LoadBetween(const CpuTimes& before, const CpuTimes& after) {
  if (after.idle < before.idle || after.busy < before.busy) return std::nullopt;  // counter reset
  const std::uint64_t idle = after.idle - before.idle;
  const std::uint64_t busy = after.busy - before.busy;
  if (idle + busy == 0) return std::nullopt;
  return 100.0 * static_cast<double>(busy) / static_cast<double>(idle + busy);
}

// System-wide processor load since the previous call (the first call measures
// from process start). Never waits. nullopt when no processor time has passed
// since the previous sample; that sample is kept then.
[[nodiscard]] base::Result<std::optional<double>> CpuLoadPercent();

struct MemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint32_t load_pct = 0;  // as Windows reports it
};
[[nodiscard]] base::Result<MemoryStatus> ReadMemoryStatus();

struct Volume {
  std::string mount;   // "C:" or the folder a volume is mounted in ("C:\\mnt\\data")
  std::string fstype;  // "NTFS"
};
struct VolumeListing {
  std::vector<Volume> volumes;  // drive letters in order, then folder mounts
  // Volumes that could not be read (no medium, drive gone), e.g. "D:: The device is not ready."
  std::vector<std::string> problems;
};
// Removable, fixed, network and optical drives and volumes mounted in folders.
// The error only when the drives cannot be listed at all.
[[nodiscard]] base::Result<VolumeListing> ListVolumes();

struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // all free bytes, not only those the caller's quota allows
};
[[nodiscard]] base::Result<VolumeSpace> ReadVolumeSpace(const std::string& mount);

}  // namespace orvid::sys
