#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/base/utf.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {
namespace {

// SYSTEM and Administrators full control; the owner (OWNER RIGHTS, S-1-3-4)
// read and execute only, which also takes away its implicit WRITE_DAC.
constexpr wchar_t kSealedSDDL[] = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-3-4)";

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool SidIs(PSID sid, const wchar_t* text) {
  PSID want = nullptr;
  if (!ConvertStringSidToSidW(text, &want)) return false;
  const bool same = EqualSid(sid, want) != 0;
  LocalFree(want);
  return same;
}

// Only SYSTEM and Administrators may be granted anything but reading, and an
// OWNER RIGHTS entry that applies to the object itself must be there.
base::Status CheckSealed(HANDLE h, const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("read ACL " + base::PathU8(p), rc));
  std::string why;
  bool owner_limited = false;
  if (dacl == nullptr) why = "no ACL";
  for (DWORD i = 0; why.empty() && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      why = "unreadable ACL";
      break;
    }
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      why = "foreign ACL entry";
      break;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (SidIs(sid, L"S-1-5-18") || SidIs(sid, L"S-1-5-32-544")) continue;
    if (SidIs(sid, L"S-1-3-4") && (allowed->Mask & kWriteRights) == 0) {
      if (!(ace->AceFlags & INHERIT_ONLY_ACE)) owner_limited = true;
      continue;
    }
    why = "someone else may write";
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      why += ": " + base::Narrow(text);
      LocalFree(text);
    }
  }
  if (why.empty() && !owner_limited) why = "the owner may change the ACL";
  LocalFree(sd);
  if (!why.empty()) return base::Fail(base::PathU8(p) + ": not sealed (" + why + ")");
  return base::Ok();
}

struct Held {
  std::vector<HANDLE> handles;
  std::vector<std::filesystem::path> paths;
  bool acls = true;
  ~Held() {
    for (HANDLE h : handles) CloseHandle(h);
  }
};

// The entry itself (never a link's target), with read sharing only.
base::Result<HANDLE> OpenNoFollow(const std::filesystem::path& p, bool* is_dir, Held& held) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(detail::LastError("open " + base::PathU8(p)));
  held.handles.push_back(h);
  held.paths.push_back(p);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(detail::LastError("attributes " + base::PathU8(p)));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": a reparse point in a sealed folder"));
  *is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return h;
}

base::Status CheckTree(const std::filesystem::path& dir, Held& held, std::size_t& entries, bool acls) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir / L"*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return base::Fail(detail::LastError("list " + base::PathU8(dir)));
  base::Status st = base::Ok();
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path p = dir / name;
    bool is_dir = false;
    auto h = OpenNoFollow(p, &is_dir, held);
    if (!h) {
      st = std::unexpected(h.error());
      break;
    }
    ++entries;
    if (acls && !(st = CheckSealed(*h, p))) break;
    if (is_dir && !(st = CheckTree(p, held, entries, acls))) break;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return st;
}

// Wine keeps no ACL where its host's file system has no room for one: what is
// read back is the default, whatever was set. Windows keeps what was set, so
// a read-back that differs there is someone's change and is refused.
bool HostKeepsNoACL() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace

base::Result<SealedDir> SealDirReadOnly(const std::filesystem::path& dir) {
  auto held = std::make_shared<Held>();
  bool is_dir = false;
  auto top = OpenNoFollow(dir, &is_dir, *held);
  if (!top) return std::unexpected(top.error());
  if (!is_dir) return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(dir) + ": not a folder"));
  // Set by name, not through the read-only handle: the call then carries the
  // inheritable entries down to what the folder already holds.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSealedSDDL, SDDL_REVISION_1, &sd, nullptr))
    return base::Fail(detail::LastError("security descriptor"));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = dir.wstring();
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("seal " + base::PathU8(dir), rc));
  // Held without delete sharing, the folder is not renamed away meanwhile
  // (nor, with handles open below them, its parents); the check through the
  // handle also shows that the name reached this very folder.
  bool acls = true;
  if (auto st = CheckSealed(*top, dir); !st) {
    if (!HostKeepsNoACL()) return std::unexpected(st.error());
    acls = false;
  }
  SealedDir out;
  if (auto st = CheckTree(dir, *held, out.entries, acls); !st) return std::unexpected(st.error());
  held->acls = acls;
  out.hold = std::move(held);
  out.dir = dir;
  return out;
}

namespace detail {
base::Status RecheckSealedAcls(const SealedDir& sealed,
                               const std::function<std::string(const std::filesystem::path&)>& probe) {
  auto* held = static_cast<Held*>(sealed.hold.get());
  if (held == nullptr) return base::Fail(base::PathU8(sealed.dir) + ": not sealed (nothing held)");
  if (!held->acls && !probe) return base::Ok();
  for (std::size_t i = 0; i < held->handles.size(); ++i) {
    if (probe) {
      if (auto why = probe(held->paths[i]); !why.empty())
        return base::Fail(base::PathU8(held->paths[i]) + ": not sealed (" + why + ")");
      continue;
    }
    if (auto st = CheckSealed(held->handles[i], held->paths[i]); !st) return st;
  }
  return base::Ok();
}
}  // namespace detail

}  // namespace orvid::sys
