#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <vector>

#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {
namespace {

// Owner Administrators; SYSTEM and Administrators full control; users list
// the folder, add files and read files; a file's creator owns it fully.
constexpr wchar_t kSharedFolderSDDL[] =
    L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FR;;;BU)(A;OIIO;FA;;;CO)";

base::Error NotPlain(const std::filesystem::path& p, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": " + why);
}

class WinOps final : public securedir::Ops {
 public:
  base::Status Create(const std::filesystem::path& dir) override {
    if (CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return base::Ok();
    return base::Fail(detail::LastError("create folder " + base::PathU8(dir)));
  }
  base::Result<int> Open(const std::filesystem::path& dir) override {
    // The name itself, never a junction's target; rights to set owner and ACL.
    HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(detail::LastError("open folder " + base::PathU8(dir)));
    std::lock_guard lk(mu_);
    handles_.push_back(h);
    return static_cast<int>(handles_.size() - 1);
  }
  base::Result<securedir::DirInfo> Info(int i) override {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(Get(i), &fi)) return base::Fail(detail::LastError("folder information"));
    return securedir::DirInfo{(fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                              (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, fi.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  }
  base::Status Lock(int i) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedFolderSDDL, SDDL_REVISION_1, &sd, nullptr))
      return base::Fail(detail::LastError("security descriptor"));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    DWORD rc = SetSecurityInfo(Get(i), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("set folder ACL", rc));
    return base::Ok();
  }
  void Close(int i) override {
    std::lock_guard lk(mu_);
    if (i >= 0 && static_cast<size_t>(i) < handles_.size() && handles_[i]) {
      CloseHandle(handles_[i]);
      handles_[i] = nullptr;
    }
    while (!handles_.empty() && !handles_.back()) handles_.pop_back();
  }

 private:
  HANDLE Get(int i) {
    std::lock_guard lk(mu_);
    return (i >= 0 && static_cast<size_t>(i) < handles_.size()) ? handles_[i] : nullptr;
  }
  std::mutex mu_;
  std::vector<HANDLE> handles_;
};

}  // namespace

securedir::Ops& securedir::PlatformOps() {
  static WinOps ops;
  return ops;
}

base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes) {
  detail::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::Fail(detail::LastError("open " + base::PathU8(path)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::Fail(detail::LastError("stat " + base::PathU8(path)));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return base::Fail(NotPlain(path, "reparse point"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Fail(NotPlain(path, "a folder"));
  if (info.nNumberOfLinks > 1) return base::Fail(NotPlain(path, "hard-linked file"));
  std::string out(max_bytes, '\0');
  DWORD got = 0;
  if (max_bytes > 0 && !::ReadFile(h.get(), out.data(), static_cast<DWORD>(max_bytes), &got, nullptr))
    return base::Fail(detail::LastError("read " + base::PathU8(path)));
  out.resize(got);
  return out;
}

}  // namespace orvid::sys
