/*
 * Checks the inventory by feeding CollectInventory a fake machine whose answers are fixed lambdas.
 * Most tests copy that machine, replace one or more sources with a failing, empty or extreme one,
 * and look at which keys survive and with what values. The fake figures are chosen so that
 * mixed-up sources, wrong rounding or a wrong size limit would show in the result. The last test
 * runs the system sources instead and can check only presence, types and plausible ranges.
 */
#include "internal/platform/inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/base/json_util.h"

namespace orvid::platform {
namespace {

using nlohmann::json;
constexpr std::uint64_t GiB = 1ull << 30;

// All seven must appear or vanish together, so the tests loop over the list instead of naming
// single keys.
const char* const kHostKeys[] = {"hostname", "os_platform", "os_family", "os_version",
                                 "kernel",   "uptime_sec",  "host_id"};
const char* const kCpuKeys[] = {"cpu_model", "cpu_cores", "cpu_mhz", "cpu_vendor"};

// A Windows 11 workstation with a system disk, a small boot volume and a data
// folder mount.
InventorySources FakeMachine() {
  InventorySources s;
  s.host_name = [] { return base::Result<std::string>("WS-0042"); };
  s.os_version = [] {
    sys::OsVersion v;
    v.major = 10;
    v.minor = 0;
    // A build from 22000 up with a "Windows 10" product name exercises the renaming to Windows 11.
    v.build = 22631;
    v.ubr = 4602;
    v.product_type = 1;
    v.product_name = "Windows 10 Pro";
    v.display_version = "23H2";
    return base::Result<sys::OsVersion>(v);
  };
  s.uptime_seconds = [] { return base::Result<std::uint64_t>(93784); };
  // Upper case on purpose: the expected host_id is lower case.
  s.machine_guid = [] { return base::Result<std::string>("A3222815-1FEA-481D-9462-C07A86012721"); };
  // Two packages with different values, so that taking anything but the first would show.
  s.processor_packages = [] {
    std::vector<sys::ProcessorPackage> p{
        {"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", "GenuineIntel", 1800, 8},
        {"second package", "AuthenticAMD", 3000, 4}};
    return base::Result<std::vector<sys::ProcessorPackage>>(p);
  };
  // The counts 4, 12 and 6, and the 8 in the first package, all differ, so each expected key
  // reveals which source it came from. Here 12 must replace 4 in cpus_logical.
  s.process_processor_count = [] { return base::Result<int>(4); };
  s.logical_processor_count = [] { return base::Result<int>(12); };
  s.physical_core_count = [] { return base::Result<int>(6); };
  // 12.25 is exact in binary and lies on a half: 122.5 + 0.5 truncates to 123, giving 12.3.
  s.cpu_load_pct = [] { return base::Result<std::optional<double>>(12.25); };
  // Used memory is 2 of 8 GiB, or 25 percent, so a result of 37 proves that the load figure is
  // passed on and not recomputed.
  s.memory = [] { return base::Result<sys::MemoryStatus>(sys::MemoryStatus{8 * GiB, 6 * GiB, 37}); };
  s.volumes = [] {
    sys::VolumeListing l;
    l.volumes = {{"C:", "NTFS"}, {"E:", "FAT32"}, {"F:", "exFAT"}, {"C:\\mnt\\data", "NTFS"}};
    return base::Result<sys::VolumeListing>(l);
  };
  s.volume_space = [](const std::string& mount) -> base::Result<sys::VolumeSpace> {
    if (mount == "C:") return sys::VolumeSpace{256 * GiB, 1610612736};  // 1.5 GiB free
    // One byte under the limit, so E: must be dropped; F: below is exactly 1 GiB and must stay.
    if (mount == "E:") return sys::VolumeSpace{GiB - 1, 0};
    // A quarter free gives 0.75 used, rounded to 0.8, and 0.25 free, rounded to 0.3. The rounded
    // parts add up to 1.1, which is expected because each is rounded alone.
    if (mount == "F:") return sys::VolumeSpace{GiB, GiB / 4};
    // The folder mount is the volume that cannot be read, so the expected list holds only C: and
    // F:.
    return base::Fail("GetDiskFreeSpaceExW " + mount + ": The device is not ready.");
  };
  // The 750 ms must not show in collected_at, which has whole seconds.
  s.now = [] { return base::WallTime(std::chrono::seconds(1735689600) + std::chrono::milliseconds(750)); };
  return s;
}

TEST(Inventory, FakeMachineGivesEveryKey) {
  const json inv = CollectInventory(FakeMachine());
  // The whole object is compared, so an unexpected extra key fails the test as well as a missing
  // one.
  const json want = {
      {"arch", "amd64"},
      {"os", "windows"},
      {"cpus_logical", 12},
      {"collected_at", "2025-01-01T00:00:00Z"},
      {"hostname", "WS-0042"},
      {"os_platform", "Microsoft Windows 11 Pro"},
      {"os_family", "Standalone Workstation"},
      {"os_version", "23H2"},
      {"kernel", "10.0.22631.4602 Build 22631.4602"},
      {"uptime_sec", 93784},
      {"host_id", "a3222815-1fea-481d-9462-c07a86012721"},
      {"cpu_model", "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
      {"cpu_cores", 8},
      {"cpu_mhz", 1800},
      {"cpu_vendor", "GenuineIntel"},
      {"cpus_physical", 6},
      {"cpu_used_pct", 12.3},
      {"mem_total_mb", 8192},
      {"mem_used_mb", 2048},
      {"mem_available_mb", 6144},
      {"mem_used_pct", 37},
      {"disks",
       {{{"mount", "C:"},
         {"fstype", "NTFS"},
         {"total_gb", 256},
         {"used_gb", 254.5},
         {"free_gb", 1.5},
         {"used_pct", 99.4}},
        {{"mount", "F:"},
         {"fstype", "exFAT"},
         {"total_gb", 1},
         {"used_gb", 0.8},
         {"free_gb", 0.3},
         {"used_pct", 75}}}},
  };
  // agent_go depends on the compiler in use, so it is checked apart and removed from a copy before
  // the comparison.
  json got = inv;
  ASSERT_TRUE(got.contains("agent_go"));
  EXPECT_TRUE(got["agent_go"].is_string());
  EXPECT_FALSE(got["agent_go"].get<std::string>().empty());
  got.erase("agent_go");
  EXPECT_EQ(got, want) << got.dump(1);

  // Whole figures encode without a fraction.
  const std::string text = base::DumpJSON(inv);
  // The comparison above cannot tell 8192 from 8192.0, since nlohmann::json treats them as equal.
  // The comma after each number rules out a trailing ".0".
  for (const char* frag : {"\"mem_total_mb\":8192,", "\"mem_used_pct\":37,", "\"total_gb\":1,",
                           "\"free_gb\":1.5,", "\"cpu_mhz\":1800,"}) {
    EXPECT_NE(text.find(frag), std::string::npos) << frag << " in " << text;
  }
  // Uptime is stored directly, without going through SetFigure, and so keeps its unsigned type.
  EXPECT_TRUE(inv["uptime_sec"].is_number_unsigned());
}

TEST(Inventory, OsTexts) {
  struct Case {
    std::string product;
    std::uint32_t build;
    std::uint32_t type;
    std::string sp;
    std::string platform, family;
  };
  // The build numbers lie on both sides of 22000, the first one to be renamed. The Windows 7 row
  // already starts with "Microsoft" and must not get it twice; the last row has an unknown product
  // type and expects an empty family.
  const Case cases[] = {
      {"Windows 10 Pro", 19045, 1, "", "Microsoft Windows 10 Pro", "Standalone Workstation"},
      {"Windows 10 Enterprise", 22000, 1, "", "Microsoft Windows 11 Enterprise", "Standalone Workstation"},
      {"Microsoft Windows 7", 7601, 1, "Service Pack 1", "Microsoft Windows 7 Service Pack 1",
       "Standalone Workstation"},
      {"Windows Server 2022 Standard", 20348, 2, "", "Microsoft Windows Server 2022 Standard",
       "Server (Domain Controller)"},
      {"Windows Server 2019 Datacenter", 17763, 3, "", "Microsoft Windows Server 2019 Datacenter", "Server"},
      {"Windows 10 Home", 19041, 0, "", "Microsoft Windows 10 Home", ""},
  };
  for (const auto& c : cases) {
    InventorySources s = FakeMachine();
    // Capturing c by reference is fine because the source is called within the same pass of the
    // loop.
    s.os_version = [&] {
      sys::OsVersion v;
      v.major = 10;
      v.build = c.build;
      v.product_type = c.type;
      v.product_name = c.product;
      v.service_pack = c.sp;
      return base::Result<sys::OsVersion>(v);
    };
    const json inv = CollectInventory(s);
    // The default "?" separates a missing key from one that holds an empty text, which the last
    // row needs.
    EXPECT_EQ(inv.value("os_platform", "?"), c.platform) << c.product;
    EXPECT_EQ(inv.value("os_family", "?"), c.family) << c.product;
    // minor and ubr are not set above, so the zeros in this text rely on the defaults of
    // sys::OsVersion.
    EXPECT_EQ(inv.value("kernel", "?"),
              "10.0." + std::to_string(c.build) + ".0 Build " + std::to_string(c.build) + ".0");
  }
}

TEST(Inventory, HostGroupIsAllOrNothing) {
  struct Case {
    const char* name;
    // Changes one source of a fresh fake machine, so the cases cannot affect each other.
    std::function<void(InventorySources&)> breakit;
  };
  const Case cases[] = {
      {"guid unreadable",
       [](InventorySources& s) {
         s.machine_guid = [] {
           return base::Result<std::string>(
               base::Fail("HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid: not found"));
         };
       }},
      {"guid 35 characters",
       [](InventorySources& s) {
         s.machine_guid = [] { return base::Result<std::string>("a3222815-1fea-481d-9462-c07a8601272"); };
       }},
      {"guid in braces",
       [](InventorySources& s) {
         // The braces make it 38 characters, so the length check rejects it.
         s.machine_guid = [] { return base::Result<std::string>("{a3222815-1fea-481d-9462-c07a86012721}"); };
       }},
      {"guid not hex",
       [](InventorySources& s) {
         // Length and dashes are right here; only the last character fails, which takes the check
         // to the end of the text.
         s.machine_guid = [] { return base::Result<std::string>("a3222815-1fea-481d-9462-c07a8601272z"); };
       }},
      {"host name fails",
       [](InventorySources& s) {
         s.host_name = [] { return base::Result<std::string>(base::Fail("GetComputerNameExW: denied")); };
       }},
      {"os version fails", [](InventorySources& s) { s.os_version = nullptr; }},
      {"uptime throws",
       [](InventorySources& s) {
         // An exception takes another path than a failed Result: Merge catches it, and the groups
         // after it still run.
         s.uptime_seconds = []() -> base::Result<std::uint64_t> { throw std::runtime_error("boom"); };
       }},
  };
  for (const auto& c : cases) {
    InventorySources s = FakeMachine();
    c.breakit(s);
    const json inv = CollectInventory(s);
    for (const char* k : kHostKeys) EXPECT_FALSE(inv.contains(k)) << c.name << ": " << k;
    // The other groups are unaffected.
    EXPECT_EQ(inv.value("cpu_cores", 0), 8) << c.name;
    EXPECT_TRUE(inv.contains("disks")) << c.name;
  }
}

TEST(Inventory, ProcessorFallbacks) {
  {
    InventorySources s = FakeMachine();
    // A successful query with an empty list must be handled before the first package is read.
    s.processor_packages = [] { return base::Result<std::vector<sys::ProcessorPackage>>({}); };
    s.logical_processor_count = [] {
      return base::Result<int>(base::Fail("GetActiveProcessorCount: failed"));
    };
    s.physical_core_count = nullptr;
    // The query succeeds but has no figure; the block below covers the query that fails. Both must
    // leave cpu_used_pct out.
    s.cpu_load_pct = [] { return base::Result<std::optional<double>>(std::nullopt); };
    const json inv = CollectInventory(s);
    for (const char* k : kCpuKeys) EXPECT_FALSE(inv.contains(k)) << k;
    EXPECT_EQ(inv.value("cpus_logical", 0), 4) << "the process count stays";
    EXPECT_FALSE(inv.contains("cpus_physical"));
    EXPECT_FALSE(inv.contains("cpu_used_pct"));
  }
  {
    InventorySources s = FakeMachine();
    s.processor_packages = [] { return base::Result<std::vector<sys::ProcessorPackage>>(base::Fail("no")); };
    // With both counts gone there is nothing to fall back on, so cpus_logical must be absent.
    s.process_processor_count = nullptr;
    s.logical_processor_count = nullptr;
    s.cpu_load_pct = [] { return base::Result<std::optional<double>>(base::Fail("GetSystemTimes: failed")); };
    const json inv = CollectInventory(s);
    for (const char* k : kCpuKeys) EXPECT_FALSE(inv.contains(k)) << k;
    EXPECT_FALSE(inv.contains("cpus_logical"));
    EXPECT_FALSE(inv.contains("cpu_used_pct"));
    EXPECT_EQ(inv.value("cpus_physical", 0), 6);
  }
}

TEST(Inventory, DiskListing) {
  // Returns the mounts in listing order, and an empty vector when there is no disks key.
  auto mounts = [](const json& inv) {
    std::vector<std::string> out;
    if (inv.contains("disks")) {
      for (const auto& d : inv["disks"]) out.push_back(d.value("mount", "?"));
    }
    return out;
  };
  {
    // An empty optical drive is reported by the listing; the readable disks stay.
    InventorySources s = FakeMachine();
    s.volumes = [] {
      sys::VolumeListing l;
      l.volumes = {{"C:", "NTFS"}};
      // An entry in problems must not make the listing count as failed.
      l.problems = {"D:: The device is not ready."};
      return base::Result<sys::VolumeListing>(l);
    };
    EXPECT_EQ(mounts(CollectInventory(s)), std::vector<std::string>{"C:"});
  }
  {
    InventorySources s = FakeMachine();
    s.volumes = [] {
      return base::Result<sys::VolumeListing>(base::Fail("GetLogicalDriveStringsW: failed"));
    };
    EXPECT_FALSE(CollectInventory(s).contains("disks"));
  }
  {
    // Nothing of at least 1 GiB: no key rather than an empty list.
    InventorySources s = FakeMachine();
    s.volume_space = [](const std::string&) {
      return base::Result<sys::VolumeSpace>(sys::VolumeSpace{GiB - 1, 0});
    };
    EXPECT_FALSE(CollectInventory(s).contains("disks"));
  }
  {
    // Free space above the total (a racing resize) must not wrap around.
    InventorySources s = FakeMachine();
    s.volume_space = [](const std::string&) {
      // Free is cut to the total of 2 GiB, so used becomes 0. Plain unsigned subtraction of 3 from
      // 2 GiB would wrap.
      return base::Result<sys::VolumeSpace>(sys::VolumeSpace{2 * GiB, 3 * GiB});
    };
    const json inv = CollectInventory(s);
    ASSERT_TRUE(inv.contains("disks"));
    EXPECT_EQ(inv["disks"][0]["used_gb"], 0);
    EXPECT_EQ(inv["disks"][0]["free_gb"], 2);
  }
}

TEST(Inventory, RoundsHalvesUp) {
  struct Case {
    double load;
    double want;
  };
  // 0.05 is the half case: 0.5 + 0.5 gives 1, hence 0.1. 99.96 becomes 1000.1, truncated to 1000,
  // and so reaches a whole 100 that is stored as an integer.
  for (const auto& c : {Case{0.05, 0.1}, Case{12.34, 12.3}, Case{99.96, 100}, Case{0, 0}, Case{100, 100}}) {
    InventorySources s = FakeMachine();
    s.cpu_load_pct = [&] { return base::Result<std::optional<double>>(c.load); };
    const json inv = CollectInventory(s);
    EXPECT_DOUBLE_EQ(inv.value("cpu_used_pct", -1.0), c.want) << c.load;
  }
}

TEST(Inventory, NoSourcesLeavesTheConstants) {
  const json inv = CollectInventory(InventorySources{});
  ASSERT_TRUE(inv.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : inv.items()) keys.push_back(k);
  // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical and
  // not in order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_go", "arch", "collected_at", "os"}));
  const std::string at = inv.value("collected_at", "");
  // "2025-01-01T00:00:00Z" has 20 characters, so a fraction or a numeric offset would change the
  // length.
  ASSERT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
}

// The real machine: Linux through the stand-in natively, Wine's Win32 cross-built.
TEST(InventoryMachine, CarriesRealFigures) {
  const auto t0 = std::chrono::steady_clock::now();
  const json inv = CollectInventory();
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("CollectInventory took %.1f ms\n%s\n", took, base::DumpJSON(inv, 1).c_str());
  // Flushed before the checks so that the printed inventory is there to read if one of them ends
  // the test.
  std::fflush(stdout);

  for (const char* k : kHostKeys) ASSERT_TRUE(inv.contains(k)) << k;
  for (const char* k : {"hostname", "os_platform", "os_family", "os_version", "kernel", "host_id",
                        "cpu_model", "cpu_vendor", "agent_go", "collected_at"}) {
    // contains has to come first, because operator[] on a const json must not be given a missing
    // key.
    ASSERT_TRUE(inv.contains(k) && inv[k].is_string()) << k;
  }
  for (const char* k : {"cpus_logical", "cpus_physical", "cpu_cores"}) {
    ASSERT_TRUE(inv.contains(k) && inv[k].is_number_integer()) << k;
    EXPECT_GT(inv[k].get<int>(), 0) << k;
  }
  EXPECT_TRUE(inv["uptime_sec"].is_number_unsigned());
  EXPECT_EQ(inv["host_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(inv["os_platform"].get<std::string>().starts_with("Microsoft "));
  const double total = inv.value("mem_total_mb", 0.0);
  EXPECT_GT(total, 64);
  EXPECT_LT(total, 64.0 * 1024 * 1024);  // below 64 TiB
  // Three figures rounded separately, each off by at most 0.05, can disagree by 0.15 in total.
  EXPECT_NEAR(inv.value("mem_used_mb", -1.0) + inv.value("mem_available_mb", -1.0), total, 0.2);
  ASSERT_TRUE(inv.contains("disks") && inv["disks"].is_array() && !inv["disks"].empty());
  for (const auto& d : inv["disks"]) {
    EXPECT_GE(d.value("total_gb", 0.0), 1.0) << d.dump();
    EXPECT_LE(d.value("used_pct", -1.0), 100.0) << d.dump();
  }

#ifdef _WIN32
  // Wine's own Win32 answers, not the stand-in's: the host name is the Linux
  // kernel's (read through Wine's Z: drive), and C: is a fixed disk.
  std::string want;
  // The first path that yields a non-empty line supplies the reference name; the second is only a
  // fallback.
  for (const char* p : {"Z:\\proc\\sys\\kernel\\hostname", "Z:\\etc\\hostname"}) {
    std::ifstream in(p);
    if (in && std::getline(in, want) && !want.empty()) break;
  }
  ASSERT_FALSE(want.empty()) << "no host name reference under Z:";
  EXPECT_EQ(inv["hostname"], want);
  EXPECT_TRUE(inv["os_platform"].get<std::string>().starts_with("Microsoft Windows")) << inv["os_platform"];
  bool c_drive = false;
  for (const auto& d : inv["disks"]) {
    if (d.value("mount", "") == "C:") c_drive = d.value("total_gb", 0.0) > 0;
  }
  EXPECT_TRUE(c_drive) << inv["disks"].dump();
#endif
}

}  // namespace
}  // namespace orvid::platform
