// Stand-in: the Linux machine the tests run on, described in Windows' terms.
#include <fmt/format.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "internal/sys/sysinfo.h"

namespace orvid::sys {
namespace {

// The caller passes the errno value, so it has to be read before another call can change it.
base::Error Errno(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Gives the whole file as text. A missing file becomes kNotFound, any other failure to open a
// plain error with the system's reason.
base::Result<std::string> ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT)
      return base::FailKind(std::string(base::kNotFound), fmt::format("{}: not found", path));
    return base::Fail(Errno(path, err));
  }
  // Read to the end as a stream, because files under /proc report a size of 0.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts white space from both ends; a blank string gives an empty one. The casts are needed because
// isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "key : value" lines of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> CpuInfo() {
  std::vector<std::map<std::string, std::string>> out;
  auto text = ReadText("/proc/cpuinfo");
  // An unreadable file gives an empty list, which the callers turn into an error.
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  std::map<std::string, std::string> cur;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // The blank line between two processors ends the current one. The check for empty keeps two
    // blank lines in a row from adding a processor without fields.
    if (colon == std::string::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from map has no defined content, so it is cleared before reuse.
      cur.clear();
      continue;
    }
    cur[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  // The last processor, when no blank line follows it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// kB figures of /proc/meminfo, in bytes.
std::map<std::string, std::uint64_t> MemInfo() {
  std::map<std::string, std::uint64_t> out;
  auto text = ReadText("/proc/meminfo");
  if (!text) return out;
  std::istringstream in(*text);
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // "MemTotal: 2048 kB" is stored as "MemTotal" with 2048 * 1024 = 2097152. Lines without a
    // number after the key are skipped.
    if (ls >> key >> kb) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      out[key] = kb * 1024;
    }
  }
  return out;
}

std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> out;
  auto text = ReadText("/etc/os-release");
  // The second path is where the file lives when /etc has no copy of it.
  if (!text) text = ReadText("/usr/lib/os-release");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = Trim(line.substr(eq + 1));
    // Removes one matching pair of quotes. The length check keeps a lone quote from counting as
    // both its own start and end.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    out[Trim(line.substr(0, eq))] = v;
  }
  return out;
}

}  // namespace

base::Result<std::string> HostName() {
  // The last byte is never offered to gethostname, so the name stays terminated even if it is cut
  // off.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return base::Fail(Errno("gethostname", errno));
  return std::string(buf);
}

base::Result<OsVersion> ReadOsVersion() {
  utsname u{};
  if (uname(&u) != 0) return base::Fail(Errno("uname", errno));
  OsVersion v;
  unsigned a = 0, b = 0, c = 0;
  // Two numbers are enough: "6.8.0-31" gives 6, 8 and 0, while "6.1-rc3" gives 6 and 1 and leaves
  // the third at 0.
  if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) < 2) {
    return base::Fail(fmt::format("uname: unexpected release \"{}\"", u.release));
  }
  v.major = a;
  v.minor = b;
  v.build = c;
  // Reported as a workstation whatever the machine is.
  v.product_type = 1;
  auto rel = OsRelease();
  // Without a release file the product is named after the kernel, and the display version stays
  // empty.
  v.product_name = rel.count("PRETTY_NAME") ? rel["PRETTY_NAME"] : std::string(u.sysname);
  v.display_version = rel.count("VERSION_ID") ? rel["VERSION_ID"] : std::string();
  return v;
}

base::Result<std::uint64_t> UptimeSeconds() {
  auto text = ReadText("/proc/uptime");
  if (!text) return std::unexpected(text.error());
  double s = 0;
  // The first figure is the uptime in seconds; the fraction is dropped below, so 95.80 gives 95.
  if (std::sscanf(text->c_str(), "%lf", &s) != 1 || s < 0) return base::Fail("/proc/uptime: unreadable");
  return static_cast<std::uint64_t>(s);
}

base::Result<std::string> MachineGuid() {
  auto text = ReadText("/etc/machine-id");
  if (!text) return std::unexpected(text.error());
  // The file ends in a line break, which would make the length 33.
  const std::string id = Trim(*text);
  if (id.size() != 32) return base::Fail(fmt::format("/etc/machine-id: {} characters, want 32", id.size()));
  // Written the way Windows stores its machine GUID.
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

base::Result<std::vector<ProcessorPackage>> ListProcessorPackages() {
  const auto procs = CpuInfo();
  if (procs.empty()) return base::Fail("/proc/cpuinfo: no processors");
  auto field = [](const std::map<std::string, std::string>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  std::map<std::string, ProcessorPackage> by_id;  // "physical id" -> package
  // Order of first appearance. The map alone would sort the ids as text, with "10" before "2".
  std::vector<std::string> order;
  for (const auto& p : procs) {
    // Processors without this field share the empty id and so count as one package.
    const std::string id = field(p, "physical id");
    auto [it, fresh] = by_id.try_emplace(id);
    if (fresh) {
      order.push_back(id);
      it->second.model = field(p, "model name");
      it->second.vendor = field(p, "vendor_id");
      it->second.mhz = std::atof(field(p, "cpu MHz").c_str());
    }
    ++it->second.logical;
  }
  // The rated maximum, where the kernel knows it (kHz).
  if (auto max = ReadText("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    // The figure belongs to cpu0, so it goes to the first package listed: 3600000 kHz becomes 3600
    // MHz. The others keep their "cpu MHz".
    const double khz = std::atof(max->c_str());
    if (khz > 0) by_id[order.front()].mhz = khz / 1000.0;
  }
  std::vector<ProcessorPackage> out;
  for (const auto& id : order) out.push_back(by_id[id]);
  return out;
}

base::Result<int> ProcessProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return base::Fail(Errno("sched_getaffinity", errno));
  const int n = CPU_COUNT(&set);
  if (n <= 0) return base::Fail("sched_getaffinity: empty set");
  return n;
}

base::Result<int> LogicalProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return base::Fail(Errno("sysconf(_SC_NPROCESSORS_ONLN)", errno));
  return static_cast<int>(n);
}

base::Result<int> PhysicalCoreCount() {
  const auto procs = CpuInfo();
  // Core ids start again in each package, so a core is known by both ids. Two threads of one core
  // give the same pair and count once.
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& p : procs) {
    auto pid = p.find("physical id");
    auto cid = p.find("core id");
    // One processor without ids fails the whole count, since the sum would be too low.
    if (pid == p.end() || cid == p.end()) return base::Fail("/proc/cpuinfo: no core ids");
    cores.emplace(pid->second, cid->second);
  }
  if (cores.empty()) return base::Fail("/proc/cpuinfo: no processors");
  return static_cast<int>(cores.size());
}

base::Result<CpuTimes> ReadCpuTimes() {
  auto text = ReadText("/proc/stat");
  if (!text) return std::unexpected(text.error());
  std::istringstream in(*text);
  std::string label;
  in >> label;
  if (label != "cpu") return base::Fail("/proc/stat: no cpu line");
  // user nice system idle iowait irq softirq steal
  std::uint64_t f[8] = {};
  // Older kernels write fewer columns; the missing ones stay 0.
  for (auto& x : f) {
    if (!(in >> x)) break;
  }
  CpuTimes t;
  // Waiting for I/O counts as idle. The guest columns after steal are not read, because user time
  // already includes them.
  t.idle = f[3] + f[4];
  t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
  return t;
}

base::Result<MemoryStatus> ReadMemoryStatus() {
  auto mi = MemInfo();
  if (!mi.count("MemTotal") || mi["MemTotal"] == 0) return base::Fail("/proc/meminfo: no MemTotal");
  MemoryStatus m;
  m.total = mi["MemTotal"];
  // Kernels without MemAvailable fall back to MemFree, which leaves out reclaimable cache.
  m.available = mi.count("MemAvailable") ? mi["MemAvailable"] : mi["MemFree"];
  // Keeps the unsigned subtraction below from wrapping. With 8 GiB in total and 3 available, the
  // load is 62.5 + 0.5, cut to 63.
  if (m.available > m.total) m.available = m.total;
  // Windows' memory load: whole percent in use, rounded.
  m.load_pct = static_cast<std::uint32_t>(
      (100.0 * static_cast<double>(m.total - m.available)) / static_cast<double>(m.total) + 0.5);
  return m;
}

base::Result<VolumeListing> ListVolumes() {
  VolumeListing out;
  Volume root{"/", ""};
  if (auto mounts = ReadText("/proc/self/mounts")) {
    std::istringstream in(*mounts);
    std::string dev, dir, fs, rest;
    // The getline eats the rest of the line, so the next round starts at a device name again.
    while (in >> dev >> dir >> fs && std::getline(in, rest)) {
      if (dir == "/") root.fstype = fs;  // the last mount over / wins
    }
  }
  // No mount entry for the root was found; statvfs then decides whether it can be listed at all.
  if (root.fstype.empty()) {
    struct statvfs sv {};
    if (statvfs("/", &sv) != 0) return base::Fail(Errno("statvfs /", errno));
    root.fstype = "unknown";
  }
  out.volumes.push_back(std::move(root));
  return out;
}

base::Result<VolumeSpace> ReadVolumeSpace(const std::string& mount) {
  struct statvfs sv {};
  if (statvfs(mount.c_str(), &sv) != 0) return base::Fail(Errno(fmt::format("statvfs {}", mount), errno));
  // f_blocks and f_bfree count in units of f_frsize; f_bsize serves where that is 0.
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return VolumeSpace{static_cast<std::uint64_t>(sv.f_blocks) * unit,
                     static_cast<std::uint64_t>(sv.f_bfree) * unit};
}

}  // namespace orvid::sys
