/*
 * Answers the machine queries through Win32 calls and the registry. Public functions turn a failed
 * call into an error through WinError, while optional registry values just leave their field at
 * its default. MachineKey and QuietErrors tie a registry handle and the thread's error mode to a
 * scope. Processor topology comes as one buffer of records from ProcessorRelations, walked by
 * ForEachRelation. Queries on mapped drives go through BoundedQuery on a task of their own, so
 * what they use has to be copied into them: they may outlive the call that started them.
 */
#include <fmt/format.h>
#include <windows.h>

#include <bit>
#include <chrono>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/utf.h"
#include "internal/sys/syserr.h"
#include "internal/sys/sysinfo.h"
#include "internal/sys/sysinfo_bounded.h"

namespace orvid::sys {
namespace {

// Missing files, paths, registry keys and values all come back as code 2 or 3 and become
// kNotFound, so callers can tell absence from other failures.
base::Error WinError(std::string_view what, DWORD code) {
  std::string text = fmt::format("{}: {}", what, SystemErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::Kind(std::string(base::kNotFound), std::move(text));
  }
  return base::Error(std::move(text));
}

// HKLM key opened read-only in the 64-bit view: a 32-bit build would
// otherwise read the WOW64 copy of Software.
class MachineKey {
 public:
  // A failed open is kept in status_, not thrown. Opened reports it, and so do String and DWord,
  // so a caller may read straight away.
  explicit MachineKey(const wchar_t* path) {
    status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key_);
    // A null key_ is the one mark of a failed open that the other methods and the destructor test.
    if (status_ != ERROR_SUCCESS) key_ = nullptr;
    path_ = base::Narrow(path);
  }
  ~MachineKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // A copy would close the same handle twice.
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;

  base::Status Opened() const {
    if (key_ != nullptr) return base::Ok();
    return base::Fail(WinError(fmt::format("open HKLM\\{}", path_), static_cast<DWORD>(status_)));
  }

  // Starts with 256 bytes and grows to the size the registry reports. Another process may lengthen
  // the value between two calls, hence the loop, which gives up after four attempts.
  base::Result<std::string> String(const wchar_t* name) const {
    if (key_ == nullptr) return std::unexpected(Opened().error());
    std::vector<BYTE> buf(256);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(buf.size());
      const LONG st = RegQueryValueExW(key_, name, nullptr, &type, buf.data(), &size);
      if (st == ERROR_MORE_DATA) {
        // size is in bytes and now holds the length needed; one wide character is added as slack.
        buf.resize(size + sizeof(wchar_t));
        continue;
      }
      if (st != ERROR_SUCCESS) return base::Fail(ValueError(name, static_cast<DWORD>(st)));
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return base::Fail(fmt::format("HKLM\\{}\\{}: not a string", path_, base::Narrow(name)));
      }
      // Stored strings need not be terminated; stop at the first NUL if they are.
      std::wstring_view w(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
      if (const auto nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
      return base::Narrow(w);
    }
    return base::Fail(fmt::format("HKLM\\{}\\{}: value keeps growing", path_, base::Narrow(name)));
  }

  base::Result<std::uint32_t> DWord(const wchar_t* name) const {
    if (key_ == nullptr) return std::unexpected(Opened().error());
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LONG st = RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (st != ERROR_SUCCESS) return base::Fail(ValueError(name, static_cast<DWORD>(st)));
    // A shorter value would fill only part of the variable, so the size is checked along with the
    // type.
    if (type != REG_DWORD || size != sizeof(value)) {
      return base::Fail(fmt::format("HKLM\\{}\\{}: not a DWORD", path_, base::Narrow(name)));
    }
    return static_cast<std::uint32_t>(value);
  }

 private:
  base::Error ValueError(const wchar_t* name, DWORD code) const {
    return WinError(fmt::format("HKLM\\{}\\{}", path_, base::Narrow(name)), code);
  }

  HKEY key_ = nullptr;
  LONG status_ = ERROR_SUCCESS;
  std::string path_;
};

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// GetVersionEx lies to programs without a compatibility manifest; ntdll does not.
base::Result<OSVERSIONINFOEXW> RealVersion() {
  // This takes no reference on the module, so there is nothing to free.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return base::Fail(WinError("GetModuleHandle ntdll", GetLastError()));
  FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
  if (proc == nullptr) return base::Fail(WinError("RtlGetVersion", GetLastError()));
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(proc));
  OSVERSIONINFOEXW info{};
  // The size tells RtlGetVersion which structure it got; product type and service pack are filled
  // only for the extended one.
  info.dwOSVersionInfoSize = sizeof(info);
  const LONG st = fn(&info);
  if (st != 0) return base::Fail(fmt::format("RtlGetVersion: status {:#x}", static_cast<unsigned long>(st)));
  return info;
}

// The buffer GetLogicalProcessorInformationEx fills for one relation.
base::Result<std::vector<BYTE>> ProcessorRelations(LOGICAL_PROCESSOR_RELATIONSHIP rel) {
  // The first round passes no buffer, so the call fails and reports the size needed. Later rounds
  // cover a size that has grown in between.
  std::vector<BYTE> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto* p = buf.empty() ? nullptr : reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
    if (GetLogicalProcessorInformationEx(rel, p, &size)) {
      // Cut to the bytes written, since ForEachRelation takes the end of the buffer as the end of
      // the records.
      buf.resize(size);
      return buf;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER)
      return base::Fail(WinError("GetLogicalProcessorInformationEx", err));
    buf.resize(size);
  }
  return base::Fail("GetLogicalProcessorInformationEx: buffer keeps growing");
}

// Records differ in length, and each carries its own in Size. The loop goes on only while the
// fixed head before the Processor member fits in the buffer, so Size can be read before the rest
// is known to be there.
template <class Fn>
void ForEachRelation(const std::vector<BYTE>& buf, Fn&& fn) {
  size_t off = 0;
  while (off + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) <= buf.size()) {
    const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    // A Size of 0 would loop forever, and one past the end would let fn read outside the buffer.
    if (info->Size == 0 || off + info->Size > buf.size()) break;
    fn(*info);
    off += info->Size;
  }
}

// Volume queries on an empty drive must fail quietly instead of asking the
// user to insert a disk.
// How long a listing waits for the mapped drives' answers.
constexpr std::chrono::seconds kRemoteDriveWait{2};

// The mode belongs to the calling thread, so work on another task needs an object of its own. The
// destructor puts the previous mode back, which lets scopes nest.
class QuietErrors {
 public:
  QuietErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~QuietErrors() { SetThreadErrorMode(old_, nullptr); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  DWORD old_ = 0;
};

// root must end in a backslash, as GetVolumeInformationW demands.
base::Result<std::string> FileSystemName(const std::wstring& root) {
  wchar_t fs[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) {
    return base::Fail(WinError(base::Narrow(root), GetLastError()));
  }
  return base::Narrow(fs);
}

// Turns "C:" into "C:\" and leaves a path that already ends in a backslash alone. Without it, "C:"
// would mean the current folder on that drive.
std::wstring RootOf(const std::string& mount) {
  std::wstring root = base::Widen(mount);
  if (root.empty() || root.back() != L'\\') root.push_back(L'\\');
  return root;
}

// Splits strings that each end in NUL, with an empty one closing the list: "C:\", NUL, "D:\", NUL,
// NUL gives two entries and stops at index 8, where i equals start. Text after the last NUL is
// dropped.
std::vector<std::wstring> SplitMultiString(const wchar_t* p, size_t len) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (p[i] == L'\0') {
      if (i == start) break;
      out.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  return out;
}

// Folders that volumes are mounted in ("C:\\mnt\\data\\"), not drive roots.
base::Result<std::vector<std::wstring>> FolderMounts() {
  std::vector<std::wstring> out;
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE find = FindFirstVolumeW(name, MAX_PATH + 1);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // No volumes at all is an empty list, not an error.
    if (err == ERROR_NO_MORE_FILES) return out;
    return base::Fail(WinError("FindFirstVolumeW", err));
  }
  base::Status status = base::Ok();
  for (;;) {
    std::vector<wchar_t> paths(MAX_PATH + 1);
    DWORD len = 0;
    BOOL ok = GetVolumePathNamesForVolumeNameW(name, paths.data(), static_cast<DWORD>(paths.size()), &len);
    // The first call reported the length needed in len, so one repeat with a larger buffer
    // follows.
    if (!ok && GetLastError() == ERROR_MORE_DATA) {
      paths.resize(len + 1);
      ok = GetVolumePathNamesForVolumeNameW(name, paths.data(), static_cast<DWORD>(paths.size()), &len);
    }
    // A volume whose paths cannot be read is passed over, and the walk goes on.
    if (ok) {
      for (auto& p : SplitMultiString(paths.data(), paths.size())) {
        if (p.size() > 3) out.push_back(std::move(p));  // "X:\" is a drive letter, listed already
      }
    }
    if (!FindNextVolumeW(find, name, MAX_PATH + 1)) {
      const DWORD err = GetLastError();
      // Kept in status instead of returned here, so that the search handle is closed first.
      if (err != ERROR_NO_MORE_FILES) status = base::Fail(WinError("FindNextVolumeW", err));
      break;
    }
  }
  FindVolumeClose(find);
  if (!status) return std::unexpected(status.error());
  return out;
}

// Joins the two halves into one count of 100 ns units: high 1 and low 0 give 4294967296.
std::uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

base::Result<std::string> HostName() {
  DWORD size = 0;
  // Called without a buffer only to learn the size, so its failure is expected and not checked.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return base::Fail(WinError("GetComputerNameExW", GetLastError()));
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return base::Fail(WinError("GetComputerNameExW", GetLastError()));
  }
  // The first call counts the terminator, the second does not: for "PC7" size goes from 4 to 3,
  // and the resize drops the NUL.
  buf.resize(size);
  return base::Narrow(buf);
}

base::Result<OsVersion> ReadOsVersion() {
  auto info = RealVersion();
  if (!info) return std::unexpected(info.error());
  MachineKey key(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (auto st = key.Opened(); !st) return std::unexpected(st.error());
  // The product name is required. The version strings and UBR further down are optional and leave
  // their defaults when absent.
  auto product = key.String(L"ProductName");
  if (!product) return std::unexpected(product.error());

  OsVersion v;
  v.major = info->dwMajorVersion;
  v.minor = info->dwMinorVersion;
  v.build = info->dwBuildNumber;
  v.product_type = info->wProductType;
  v.service_pack = base::Narrow(info->szCSDVersion);
  v.product_name = std::move(*product);
  // Windows before 20H2 has only ReleaseId; before 1511 neither.
  if (auto dv = key.String(L"DisplayVersion"); dv && !dv->empty()) {
    v.display_version = std::move(*dv);
  } else if (auto rid = key.String(L"ReleaseId")) {
    v.display_version = std::move(*rid);
  }
  if (auto ubr = key.DWord(L"UBR")) v.ubr = *ubr;
  return v;
}

// The 64-bit tick count is in milliseconds and does not wrap after 49.7 days as the 32-bit one
// does.
base::Result<std::uint64_t> UptimeSeconds() { return GetTickCount64() / 1000; }

base::Result<std::string> MachineGuid() {
  MachineKey key(L"SOFTWARE\\Microsoft\\Cryptography");
  return key.String(L"MachineGuid");
}

base::Result<std::vector<ProcessorPackage>> ListProcessorPackages() {
  auto buf = ProcessorRelations(RelationProcessorPackage);
  if (!buf) return std::unexpected(buf.error());
  std::vector<ProcessorPackage> out;
  ForEachRelation(*buf, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& info) {
    if (info.Relationship != RelationProcessorPackage) return;
    ProcessorPackage pkg;
    int first = -1;  // lowest processor number of the package in group 0
    // A package may span several processor groups, and each set bit is one logical processor. A
    // mask of 0xF0 in group 0 adds 4 to logical and makes first 4.
    for (WORD g = 0; g < info.Processor.GroupCount; ++g) {
      const GROUP_AFFINITY& ga = info.Processor.GroupMask[g];
      pkg.logical += std::popcount(static_cast<std::uint64_t>(ga.Mask));
      if (first < 0 && ga.Group == 0 && ga.Mask != 0)
        first = std::countr_zero(static_cast<std::uint64_t>(ga.Mask));
    }
    if (first < 0) first = static_cast<int>(out.size());
    const std::wstring path = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_wstring(first);
    MachineKey key(path.c_str());
    // Values that cannot be read leave the field empty or 0; the package is still listed.
    if (auto name = key.String(L"ProcessorNameString")) {
      // Windows pads some names with blanks on either side.
      const auto b = name->find_first_not_of(' ');
      const auto e = name->find_last_not_of(' ');
      // A name of blanks only has no first character to keep and becomes empty.
      pkg.model = b == std::string::npos ? std::string() : name->substr(b, e - b + 1);
    }
    if (auto vendor = key.String(L"VendorIdentifier")) pkg.vendor = std::move(*vendor);
    if (auto mhz = key.DWord(L"~MHz")) pkg.mhz = static_cast<double>(*mhz);
    out.push_back(std::move(pkg));
  });
  return out;
}

base::Result<int> ProcessProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    return base::Fail(WinError("GetProcessAffinityMask", GetLastError()));
  }
  const int n = std::popcount(static_cast<std::uint64_t>(process));
  // Windows reports a zero mask for a process whose threads span several processor groups, so this
  // is an error and not a count of 0.
  if (n == 0) return base::Fail("GetProcessAffinityMask: empty mask");
  return n;
}

base::Result<int> LogicalProcessorCount() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n == 0) return base::Fail(WinError("GetActiveProcessorCount", GetLastError()));
  return static_cast<int>(n);
}

base::Result<int> PhysicalCoreCount() {
  auto buf = ProcessorRelations(RelationProcessorCore);
  if (!buf) return std::unexpected(buf.error());
  int n = 0;
  ForEachRelation(*buf, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& info) {
    // One record stands for one core, however many threads it runs.
    if (info.Relationship == RelationProcessorCore) ++n;
  });
  if (n == 0) return base::Fail("GetLogicalProcessorInformationEx: no processor cores");
  return n;
}

base::Result<CpuTimes> ReadCpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return base::Fail(WinError("GetSystemTimes", GetLastError()));
  const std::uint64_t i = FileTimeValue(idle);
  const std::uint64_t k = FileTimeValue(kernel);  // includes idle time
  const std::uint64_t u = FileTimeValue(user);
  CpuTimes t;
  t.idle = i;
  // Kernel 900, idle 700 and user 100 give 200 + 100 = 300 busy. The comparison keeps the unsigned
  // subtraction from wrapping.
  t.busy = (k >= i ? k - i : 0) + u;
  return t;
}

base::Result<MemoryStatus> ReadMemoryStatus() {
  MEMORYSTATUSEX ms{};
  // The call fails unless the structure's size is set beforehand.
  ms.dwLength = sizeof(ms);
  if (!GlobalMemoryStatusEx(&ms)) return base::Fail(WinError("GlobalMemoryStatusEx", GetLastError()));
  MemoryStatus m;
  m.total = ms.ullTotalPhys;
  m.available = ms.ullAvailPhys;
  m.load_pct = ms.dwMemoryLoad;
  return m;
}

base::Result<VolumeListing> ListVolumes() {
  // Covers the queries made on this thread only; the tasks for mapped drives set up their own.
  QuietErrors quiet;
  std::vector<wchar_t> drives(256);
  DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  // A result above the buffer size is the size needed, not the length written.
  if (n > drives.size()) {
    drives.resize(n + 1);
    n = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  }
  if (n == 0 || n > drives.size()) return base::Fail(WinError("GetLogicalDriveStringsW", GetLastError()));

  // A mapped drive whose server is gone answers only after the redirector's
  // time-out: its query runs on a task of its own, all of them are started
  // first and awaited with one deadline, so a dead share costs the listing at
  // most that wait.
  struct Root {
    std::string mount;
    std::wstring root;
    std::optional<BoundedQuery<std::string>> remote;
  };
  std::vector<Root> roots;
  // n leaves out the closing NUL, and n + 1 lets the splitter see it.
  for (const auto& root : SplitMultiString(drives.data(), n + 1)) {
    const UINT type = GetDriveTypeW(root.c_str());
    switch (type) {
      case DRIVE_REMOVABLE:
      case DRIVE_FIXED:
      case DRIVE_REMOTE:
      case DRIVE_CDROM:
        break;
      default:
        // Goes on to the next drive, whereas break above only leaves the switch.
        continue;
    }
    std::string mount = base::Narrow(root);
    while (!mount.empty() && mount.back() == '\\') mount.pop_back();
    Root r{std::move(mount), root, std::nullopt};
    if (type == DRIVE_REMOTE) {
      // root is captured by value because the task may still run after this function has returned.
      // The "volume " prefix keeps the key apart from the "space " one, so the two queries of a
      // drive do not block each other.
      r.remote.emplace("volume " + r.mount, [root]() -> base::Result<std::string> {
        QuietErrors quiet_here;
        return FileSystemName(root);
      });
    }
    roots.push_back(std::move(r));
  }
  // Taken once, after all tasks have started: three dead shares cost two seconds together, not
  // six. An answer that is already there is still accepted after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kRemoteDriveWait;
  VolumeListing out;
  for (auto& r : roots) {
    auto fs = r.remote ? r.remote->Await(deadline) : FileSystemName(r.root);
    if (!fs) {
      // One unreadable volume is noted and the listing goes on.
      out.problems.push_back(fmt::format("{}: {}", r.mount, fs.error().text()));
      continue;
    }
    // mount is moved away here, which is fine only because the failure branch above has already
    // used it.
    out.volumes.push_back(Volume{std::move(r.mount), std::move(*fs)});
  }

  auto folders = FolderMounts();
  // The drives found so far are kept, so a failure here is a problem entry and not the function's
  // error.
  if (!folders) {
    out.problems.push_back(folders.error().text());
  } else {
    for (const auto& folder : *folders) {
      std::string mount = base::Narrow(folder);
      while (mount.size() > 3 && mount.back() == '\\') mount.pop_back();
      // Queried with the trailing backslash still on; only the reported mount goes without it.
      auto fs = FileSystemName(folder);
      if (!fs) {
        out.problems.push_back(fmt::format("{}: {}", mount, fs.error().text()));
        continue;
      }
      out.volumes.push_back(Volume{std::move(mount), std::move(*fs)});
    }
  }
  return out;
}

base::Result<VolumeSpace> ReadVolumeSpace(const std::string& mount) {
  const std::wstring root = RootOf(mount);
  // Captures copies, since on a mapped drive the task may go on after the caller has timed out.
  auto read = [root, mount]() -> base::Result<VolumeSpace> {
    QuietErrors quiet;
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root.c_str(), &avail, &total, &free)) {
      return base::Fail(WinError(fmt::format("GetDiskFreeSpaceExW {}", mount), GetLastError()));
    }
    // avail, which follows the caller's quota, is left out in favour of all free bytes.
    return VolumeSpace{total.QuadPart, free.QuadPart};
  };
  // Local drives are read on the calling thread without a deadline. A mapped one gives kTimeout
  // after the wait, or at once while an earlier query of the same mount still runs.
  if (GetDriveTypeW(root.c_str()) != DRIVE_REMOTE) return read();
  return QueryBounded<VolumeSpace>("space " + mount, std::chrono::steady_clock::now() + kRemoteDriveWait, read);
}

}  // namespace orvid::sys
