#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <sddl.h>

#include "internal/base/utf.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {
namespace {

// Owner Administrators; SYSTEM and Administrators full control, nobody else.
constexpr wchar_t kAdminOnlySDDL[] = L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

base::Status RefuseReparse(const std::filesystem::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(detail::LastError("attributes " + base::PathU8(p)));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
    return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": folder is a reparse point"));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": not a folder"));
  return base::Ok();
}

}  // namespace

base::Result<std::filesystem::path> AdminOnlyDir() {
  auto pd = KnownFolderPath(KnownFolder::ProgramData);
  if (!pd) return std::unexpected(pd.error());
  const std::filesystem::path parent = *pd / "Orvid", dir = parent / "staging";
  // Users may add files to the shared folder but neither folders nor
  // deletions there, so nobody can put their own folder in place of ours.
  if (auto st = LockDownSharedFolder(parent); !st) return std::unexpected(st.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySDDL, SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(detail::LastError("security descriptor"));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(dir.c_str(), &sa) != 0;
  const DWORD made_err = made ? 0 : GetLastError();
  base::Status st = base::Ok();
  if (!made && made_err != ERROR_ALREADY_EXISTS) st = base::Fail(detail::WinError("mkdir " + base::PathU8(dir), made_err));
  if (st) st = RefuseReparse(dir);
  if (st && !made) {
    // A folder that was there before gets our owner and ACL again.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    std::wstring name = dir.wstring();
    const DWORD rc = SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr);
    if (rc != ERROR_SUCCESS) st = base::Fail(detail::WinError("set folder ACL " + base::PathU8(dir), rc));
  }
  LocalFree(sd);
  if (!st) return std::unexpected(st.error());
  return dir;
}

}  // namespace orvid::sys
