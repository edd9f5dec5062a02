#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <sddl.h>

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

}  // namespace

base::Status LockDownSharedFolder(const std::filesystem::path& dir) {
  if (auto st = CreateDirs(dir, 0755); !st) return st;
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(detail::LastError("attributes " + base::PathU8(dir)));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return base::Fail(NotPlain(dir, "folder is a reparse point"));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(NotPlain(dir, "not a folder"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedFolderSDDL, SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(detail::LastError("security descriptor"));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring name = dir.wstring();
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("set folder ACL " + base::PathU8(dir), rc));
  return base::Ok();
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
