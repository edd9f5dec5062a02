/*
 * Carries out the folder steps with Win32 security and file calls, and reads files that are
 * neither reparse points nor hard-linked. WinOps hands out small integers that index a table of
 * HANDLEs, with a parallel table marking those opened only to be moved. Create and Lock build
 * their security from the same SDDL text; Info reads type, identity and owner; MoveAside renames
 * through a handle. PlatformOps returns one shared WinOps, so a mutex guards the tables. An index
 * is valid from Open or OpenToMove until Close.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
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
// Owner Administrators; SYSTEM and Administrators full control, nobody else.
constexpr wchar_t kAdminOnlySDDL[] = L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Owner Administrators; SYSTEM and Administrators full control; users list
// and traverse the folder itself and add nothing (0x1200a9: read, list,
// traverse, attributes), its subfolders carry ACLs of their own.
constexpr wchar_t kMachineRootSDDL[] = L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";

// Both Create and Lock take their text from here, so a folder found in place gets the same owner
// and DACL as one made new. kShared leaves the switch and uses the last return.
const wchar_t* SDDLFor(securedir::Access a) {
  switch (a) {
    case securedir::Access::kAdminOnly: return kAdminOnlySDDL;
    case securedir::Access::kMachineRoot: return kMachineRootSDDL;
    case securedir::Access::kShared: break;
  }
  return kSharedFolderSDDL;
}

base::Error NotPlain(const std::filesystem::path& p, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": " + why);
}

// Wine keeps no ACL where its host's file system has no room for one, and
// reports an owner of its own choosing: there the owner proves nothing.
bool HostKeepsNoOwner() {
  // Looked up once, on the first call, and kept for the life of the process.
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// True for the well-known SIDs of Administrators (S-1-5-32-544) and SYSTEM (S-1-5-18). A SID text
// that cannot be converted is skipped, so failure counts as no match.
bool TrustedSid(PSID sid) {
  for (const wchar_t* text : {L"S-1-5-32-544", L"S-1-5-18"}) {
    PSID want = nullptr;
    if (!ConvertStringSidToSidW(text, &want)) continue;
    const bool same = EqualSid(sid, want) != 0;
    LocalFree(want);
    if (same) return true;
  }
  return false;
}

// The name opened with DELETE and FILE_READ_ATTRIBUTES and nothing else:
// both come from the parent folder's rights (delete-child, list) when the
// object's own ACL grants nothing. CreateFileW would add SYNCHRONIZE, which
// only the object's ACL can grant.
HANDLE OpenOnlyToMove(const std::filesystem::path& p, DWORD& err) {
  using ToNtPath = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, PVOID);
  using OpenFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
  using FreeString = VOID(NTAPI*)(PUNICODE_STRING);
  using ToDosError = ULONG(NTAPI*)(NTSTATUS);
  // ntdll is loaded in every Windows process, so its handle needs no release. The four functions
  // are looked up at run time, and without any one of them the open is reported as
  // ERROR_PROC_NOT_FOUND.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto to_nt = reinterpret_cast<ToNtPath>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
  auto open = reinterpret_cast<OpenFile>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenFile")));
  auto free_string = reinterpret_cast<FreeString>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlFreeUnicodeString")));
  auto to_dos = reinterpret_cast<ToDosError>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (!to_nt || !open || !free_string || !to_dos) {
    err = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  UNICODE_STRING name{};
  // NtOpenFile takes an NT path, not a Win32 one. The conversion allocates the buffer in name,
  // which is freed right after the open, before the status is looked at, so success and failure
  // both release it.
  if (!to_nt(p.c_str(), &name, nullptr, nullptr)) {
    err = ERROR_INVALID_NAME;
    return nullptr;
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Without SYNCHRONIZE the handle cannot be opened for synchronous I/O, so no such option is
  // passed. FILE_OPEN_REPARSE_POINT opens a junction itself and not its target.
  const NTSTATUS st = open(&h, DELETE | FILE_READ_ATTRIBUTES, &oa, &io, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
  free_string(&name);
  // Negative NTSTATUS values are warnings and errors; zero and above mean success. The status is
  // mapped to a Win32 code so that callers can report it like a GetLastError value.
  if (st < 0) {
    err = to_dos(st);
    return nullptr;
  }
  return h;
}

class WinOps final : public securedir::Ops {
 public:
  base::Result<bool> Create(const std::filesystem::path& dir, securedir::Access access) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(SDDLFor(access), SDDL_REVISION_1, &sd, nullptr))
      return base::Fail(detail::LastError("security descriptor"));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool made = CreateDirectoryW(dir.c_str(), &sa) != 0;
    // Read before LocalFree, which could change the last error. Create needs the exact code to
    // tell a name already taken, which is a normal answer, from a failure.
    const DWORD err = made ? 0 : GetLastError();
    LocalFree(sd);
    if (made) return true;
    if (err == ERROR_ALREADY_EXISTS) return false;
    return base::Fail(detail::WinError("create folder " + base::PathU8(dir), err));
  }
  base::Result<int> Open(const std::filesystem::path& dir) override {
    // The name itself, never a junction's target; rights to set owner and ACL.
    HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Sharing delete access in the open above matters to MoveAside: it opens the same object again
    // with DELETE while this handle is still held, and would be refused otherwise.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
    if (h == INVALID_HANDLE_VALUE) return base::Fail(detail::LastError("open folder " + base::PathU8(dir)));
    return Keep(h, false);
  }
  base::Result<int> OpenToMove(const std::filesystem::path& dir) override {
    DWORD err = 0;
    HANDLE h = OpenOnlyToMove(dir, err);
    // OpenOnlyToMove signals failure with nullptr and its own error code, unlike CreateFileW,
    // which returns INVALID_HANDLE_VALUE and sets the last error.
    if (h == nullptr) return base::Fail(detail::WinError("open to move " + base::PathU8(dir), err));
    return Keep(h, true);
  }
  base::Result<securedir::DirInfo> Info(int i) override {
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(Get(i), &fi)) return base::Fail(detail::LastError("folder information"));
    // The id joins two 32-bit halves: high 1 and low 2 give 0x100000002. LockWith compares it
    // together with the volume serial number. trusted_owner is not listed here and so stays false
    // until the owner has been read.
    securedir::DirInfo out{(fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                           (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, fi.dwVolumeSerialNumber,
                           (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
    // Opened only to be moved: shut to administrators, so not theirs.
    if (MoveOnly(i)) return out;
    // On success owner points into sd, so the SID must be compared before LocalFree releases it.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        GetSecurityInfo(Get(i), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("folder owner", rc));
    out.trusted_owner = HostKeepsNoOwner() || (owner != nullptr && TrustedSid(owner));
    LocalFree(sd);
    return out;
  }
  base::Status Lock(int i, securedir::Access access) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(SDDLFor(access), SDDL_REVISION_1, &sd, nullptr))
      return base::Fail(detail::LastError("security descriptor"));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    // dacl and owner are pointers into sd as well, not copies, so sd is freed only after
    // SetSecurityInfo has used them.
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    // PROTECTED_DACL_SECURITY_INFORMATION stops entries of the parent folder from being inherited
    // into this one. The group in the SDDL text is not applied here, as neither the flags nor the
    // arguments include it; only Create passes it on.
    DWORD rc = SetSecurityInfo(Get(i), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("set folder ACL", rc));
    return base::Ok();
  }
  base::Status MoveAside(int i, const std::filesystem::path& to) override {
    // The very object inspected, opened again for the rename (unless it was
    // opened for nothing else); the parent's delete-child right lets
    // administrators rename what others own.
    const bool own = MoveOnly(i);
    // A rename needs the DELETE right, which handles from Open lack. ReOpenFile adds it on the
    // same object without looking the name up again.
    HANDLE h = own ? Get(i)
                   : ReOpenFile(Get(i), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    // Both values are tested because ReOpenFile fails with INVALID_HANDLE_VALUE, while Get returns
    // nullptr for an index that is closed or out of range.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return base::Fail(detail::LastError("open for the move"));
    const std::wstring name = to.wstring();
    // The structure and the variable-length name share one block. It is zeroed, so a terminator
    // follows the name, but FileNameLength counts bytes without it: 30 characters give 60.
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    // If something already has the new name, the rename fails and that entry is not replaced.
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    const BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()));
    const DWORD err = ok ? 0 : GetLastError();
    // A handle from OpenToMove still belongs to its table slot and is closed by Close; closing it
    // here as well would close it twice. The error was saved above because CloseHandle may change
    // it.
    if (!own) CloseHandle(h);
    if (!ok) return base::Fail(detail::WinError("move aside", err));
    return base::Ok();
  }
  void Close(int i) override {
    std::lock_guard lk(mu_);
    // An index out of range or already closed is ignored, so closing twice in a row does no harm
    // to the table.
    if (i >= 0 && static_cast<size_t>(i) < handles_.size() && handles_[i]) {
      CloseHandle(handles_[i]);
      handles_[i] = nullptr;
    }
    // Empty slots are dropped only from the end, so the indexes of open handles never shift. With
    // 0 and 1 open, closing 0 leaves an empty slot, and closing 1 then removes both. Both tables
    // shrink together to stay the same length.
    while (!handles_.empty() && !handles_.back()) {
      handles_.pop_back();
      move_only_.pop_back();
    }
  }

 private:
  // Takes ownership of the handle until Close. The index is always a new slot at the end and can
  // be 0, so 0 is a valid handle and not a sign of failure.
  int Keep(HANDLE h, bool move_only) {
    std::lock_guard lk(mu_);
    handles_.push_back(h);
    move_only_.push_back(move_only);
    return static_cast<int>(handles_.size() - 1);
  }
  // The mutex covers the table lookup, not the use of the returned HANDLE, so an index must not be
  // closed while another call is still working with it.
  HANDLE Get(int i) {
    std::lock_guard lk(mu_);
    return (i >= 0 && static_cast<size_t>(i) < handles_.size()) ? handles_[i] : nullptr;
  }
  bool MoveOnly(int i) {
    std::lock_guard lk(mu_);
    return i >= 0 && static_cast<size_t>(i) < move_only_.size() && move_only_[i];
  }
  std::mutex mu_;
  std::vector<HANDLE> handles_;
  std::vector<bool> move_only_;  // opened with DELETE only
};

}  // namespace

securedir::Ops& securedir::PlatformOps() {
  // Built on first use, and the same object for every caller, so indexes from different threads
  // come from one table.
  static WinOps ops;
  return ops;
}

base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes) {
  // Sharing read access alone means that no one can open the file for writing or deletion while it
  // is checked and read. It also makes this open fail when someone already has it open that way.
  detail::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return base::Fail(detail::LastError("open " + base::PathU8(path)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::Fail(detail::LastError("stat " + base::PathU8(path)));
  // The checks look at the open handle and not at the path, so they describe the same file that
  // ReadFile reads below.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return base::Fail(NotPlain(path, "reparse point"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Fail(NotPlain(path, "a folder"));
  if (info.nNumberOfLinks > 1) return base::Fail(NotPlain(path, "hard-linked file"));
  std::string out(max_bytes, '\0');
  DWORD got = 0;
  // With a limit of 0 the read is skipped and got stays 0, which gives an empty string. Otherwise
  // out is cut to the bytes received, and a file longer than the limit is shortened without an
  // error.
  if (max_bytes > 0 && !::ReadFile(h.get(), out.data(), static_cast<DWORD>(max_bytes), &got, nullptr))
    return base::Fail(detail::LastError("read " + base::PathU8(path)));
  out.resize(got);
  return out;
}

}  // namespace orvid::sys
