/*
 * Walks to a folder one component at a time through NtCreateFile, which, unlike CreateFileW, can
 * open a name relative to a folder handle. Each step opens a reparse point as itself and then
 * refuses it by its attributes. The folder handle that remains is the root for every later entry
 * open and rename, so the path is not resolved again. File operations check the open handle with
 * PlainOne before they use it, and Closer releases it on each return. Open also verifies that the
 * ntdll calls were found, which the other methods rely on.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <vector>

#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/sys/files_nofollow.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {

namespace detail {
base::Status CheckEntryName(std::string_view name);
bool MarkedReparsePoint(const std::filesystem::path& path);
}

namespace {

constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
// Tested before translation to a Win32 error, so that a file in a folder's place is reported as
// kNotPlainFile.
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
// Added to each open. FILE_OPEN_REPARSE_POINT opens a link itself instead of its target, which the
// later attribute checks depend on; the synchronous flag lets reads and writes finish before they
// return.
constexpr ULONG kOpenFlags = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Nt {
  using CreateFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
  using SetInfoFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
  using ToNtPathFn = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, PVOID);
  using FreeFn = VOID(NTAPI*)(PUNICODE_STRING);
  using ToDosFn = ULONG(NTAPI*)(NTSTATUS);
  CreateFn create = nullptr;
  SetInfoFn set_info = nullptr;
  ToNtPathFn to_nt = nullptr;
  FreeFn free_string = nullptr;
  ToDosFn to_dos = nullptr;
  // False when one export was not found; Open fails then, so code working on an opened HeldDir
  // need not test the pointers.
  bool ok() const { return create && set_info && to_nt && free_string && to_dos; }
};

const Nt& NtCalls() {
  // Looked up once, on first use; initialization of a local static is thread-safe. ntdll is loaded
  // in every process, so the handle needs no release.
  static const Nt nt = [] {
    Nt n;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = [ntdll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(ntdll, name)); };
    n.create = reinterpret_cast<Nt::CreateFn>(get("NtCreateFile"));
    n.set_info = reinterpret_cast<Nt::SetInfoFn>(get("NtSetInformationFile"));
    n.to_nt = reinterpret_cast<Nt::ToNtPathFn>(get("RtlDosPathNameToNtPathName_U"));
    n.free_string = reinterpret_cast<Nt::FreeFn>(get("RtlFreeUnicodeString"));
    n.to_dos = reinterpret_cast<Nt::ToDosFn>(get("RtlNtStatusToDosError"));
    return n;
  }();
  return nt;
}

base::Error NotPlain(const std::string& what, const std::string& why) {
  return base::Error::Kind(std::string(kNotPlainFile), what + ": " + why);
}

base::Error StatusError(const std::string& what, NTSTATUS st) {
  // Translated, this status would turn into plain access denied and lose the reason.
  if (st == kFileIsADirectory) return NotPlain(what, "a folder");
  return detail::WinError(what, NtCalls().to_dos(st));
}

// name opened relative to root (root null: name is a whole NT path).
NTSTATUS OpenAt(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options, HANDLE* out) {
  // Points into name without a copy, so name must outlive the call. Lengths count bytes, not
  // characters: "Orvid" is 10.
  UNICODE_STRING u;
  u.Buffer = const_cast<PWSTR>(name.c_str());
  u.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  u.MaximumLength = u.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  // SYNCHRONIZE is required by the synchronous option in kOpenFlags; without it the call is
  // rejected.
  return NtCalls().create(out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                          options | kOpenFlags, nullptr, 0);
}

// Closes a raw handle at the end of the scope; it must be the handle's only owner.
struct Closer {
  HANDLE h;
  ~Closer() {
    if (h) CloseHandle(h);
  }
};

// The attribute is the system's answer; the marks add paths that tests declared to be links. p has
// to be the entry's full path for a mark to match.
bool Reparse(DWORD attributes, const std::filesystem::path& p) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || detail::MarkedReparsePoint(p);
}

// The handle needs the right to read attributes, which is why the callers ask for
// FILE_READ_ATTRIBUTES or GENERIC_READ. what serves as message text and as the path for the marks,
// so it must be the full UTF-8 path.
base::Status PlainOne(HANDLE h, const std::string& what) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return base::Fail(detail::LastError("attributes " + what));
  if (Reparse(fi.dwFileAttributes, base::U8Path(what))) return base::Fail(NotPlain(what, "a reparse point"));
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Fail(NotPlain(what, "a folder"));
  if (fi.nNumberOfLinks > 1) return base::Fail(NotPlain(what, "hard-linked file"));
  return base::Ok();
}

std::string FinalPath(HANDLE h) {
  std::vector<wchar_t> buf(1024);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small, the result is the size needed including the terminator; on
  // success it is the length without it. One retry follows, and an empty string tells Open that
  // the path is unknown.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return {};
  std::wstring p(buf.data(), n);
  // The longer prefix goes first, because the shorter one matches it too. "\\?\UNC\srv\share"
  // becomes "\\srv\share", and "\\?\C:\Users" becomes "C:\Users".
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + base::Narrow(p.substr(8));
  if (p.rfind(L"\\\\?\\", 0) == 0) return base::Narrow(p.substr(4));
  return base::Narrow(p);
}

base::Result<std::string> OwnerSid(HANDLE h) {
  // Points into sd after the call, so it is valid only until sd is freed and must not be freed
  // itself.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::Fail(detail::WinError("folder owner", rc));
  std::string out;
  wchar_t* text = nullptr;
  if (owner && ConvertSidToStringSidW(owner, &text)) {
    out = base::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  if (out.empty()) return base::Fail("folder owner: unreadable");
  return out;
}

HANDLE Raw(const std::shared_ptr<void>& h) { return static_cast<HANDLE>(h.get()); }

// The entry relative to the held folder, never through a link in its place.
base::Result<HANDLE> OpenEntry(const std::shared_ptr<void>& dir, const std::string& what, std::string_view name,
                               ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options) {
  // A separator in the name would let the open pass through further folders, where only the last
  // component is opened as itself.
  if (auto st = detail::CheckEntryName(name); !st) return std::unexpected(st.error());
  HANDLE h = nullptr;
  const NTSTATUS st = OpenAt(Raw(dir), base::Widen(name), access, share, disposition, options, &h);
  // Negative statuses are errors and warnings; success and informational codes are not negative.
  if (st < 0) return base::Fail(StatusError("open " + what, st));
  return h;
}

}  // namespace

base::Result<HeldDir> HeldDir::Open(const std::filesystem::path& dir, std::string_view owner_sid) {
  const Nt& nt = NtCalls();
  if (!nt.ok()) return base::Fail(detail::WinError("ntdll", ERROR_PROC_NOT_FOUND));
  // Folds ".." in the text before the walk, so no step leads back up.
  const std::filesystem::path clean = dir.lexically_normal();
  if (!clean.is_absolute() || !clean.has_root_name()) return base::Fail("not an absolute folder: " + base::PathU8(dir));
  UNICODE_STRING root_nt{};
  // With the backslash this is the drive's root; "C:" alone would mean the current folder on that
  // drive.
  const std::wstring root = clean.root_name().wstring() + L"\\";
  if (!nt.to_nt(root.c_str(), &root_nt, nullptr, nullptr)) return base::Fail("not a folder path: " + base::PathU8(dir));
  const std::wstring root_name(root_nt.Buffer, root_nt.Length / sizeof(wchar_t));
  nt.free_string(&root_nt);
  // Listing serves List, traversal the opens relative to this handle, attributes the reparse
  // check, and READ_CONTROL the owner query.
  constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
  HANDLE h = nullptr;
  NTSTATUS st = OpenAt(nullptr, root_name, kDirAccess, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, &h);
  if (st < 0) return base::Fail(StatusError("open " + base::PathU8(clean.root_path()), st));
  std::filesystem::path where = clean.root_path();
  for (const auto& part : clean.relative_path()) {
    if (part.empty() || part == ".") continue;
    where /= part;
    HANDLE next = nullptr;
    // h is the parent just checked, so this looks up a single name in a known folder.
    st = OpenAt(h, part.wstring(), kDirAccess, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, &next);
    // The parent is closed whether the open worked or not; from here h is null until the child
    // takes its place.
    CloseHandle(h);
    h = nullptr;
    if (st < 0) {
      if (st == kNotADirectory) return base::Fail(NotPlain(base::PathU8(where), "not a folder"));
      return base::Fail(StatusError("open " + base::PathU8(where), st));
    }
    h = next;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(h, &fi)) {
      const auto err = detail::LastError("attributes " + base::PathU8(where));
      CloseHandle(h);
      return base::Fail(err);
    }
    // The open succeeds on a junction, since it is opened as itself; this test is what stops the
    // walk before anything is looked up beneath it.
    if (Reparse(fi.dwFileAttributes, where)) {
      CloseHandle(h);
      return base::Fail(NotPlain(base::PathU8(where), "a reparse point on the way"));
    }
  }
  HeldDir out;
  // Takes over the handle, so the returns below need no CloseHandle. Copies of the HeldDir share
  // it, and the last one closes it.
  out.handle_ = std::shared_ptr<void>(h, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
  out.path_ = clean;
  // The folder held is the one named: no short name, no link the walk
  // could not see.
  const std::string final_path = FinalPath(h);
  // A path given as "C:\PROGRA~1" comes back with the long name, differs from what was asked for,
  // and is refused. An unknown final path is refused as well.
  if (final_path.empty() || !base::WinEqualFold(base::WinClean(final_path), base::WinClean(base::PathU8(clean))))
    return base::Fail(NotPlain(base::PathU8(clean), "the folder reached is " + (final_path.empty() ? "unknown" : final_path)));
  if (!owner_sid.empty()) {
    auto owner = OwnerSid(h);
    if (!owner) return std::unexpected(owner.error());
    // Compared as SID text; SYSTEM and Administrators pass whatever owner_sid names.
    if (*owner != owner_sid && *owner != "S-1-5-18" && *owner != "S-1-5-32-544")
      return base::Fail(NotPlain(base::PathU8(clean), "owned by " + *owner + ", not by " + std::string(owner_sid)));
  }
  return out;
}

base::Result<std::string> HeldDir::Read(std::string_view name, std::uintmax_t max_bytes) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  // Sharing only reads keeps others from writing, renaming or deleting the file while it is read.
  // A folder under this name fails the open and is reported as kNotPlainFile.
  auto h = OpenEntry(handle_, what, name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!h) return std::unexpected(h.error());
  Closer close{*h};
  if (auto st = PlainOne(*h, what); !st) return std::unexpected(st.error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(*h, buf, sizeof buf, &got, nullptr)) return base::Fail(detail::LastError("read " + what));
    if (got == 0) break;
    out.append(buf, got);
    // Tested after each piece, so at most one buffer beyond the limit is held; a size of exactly
    // max_bytes passes.
    if (out.size() > max_bytes)
      return base::FailKind(std::string(base::kTooLarge), "read " + what + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

base::Status HeldDir::Write(std::string_view name, std::string_view data, int mode) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  // FILE_OPEN_IF opens or creates but does not empty the file, so a hard-linked one is still
  // intact when PlainOne refuses it.
  auto h = OpenEntry(handle_, what, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN_IF,
                     FILE_NON_DIRECTORY_FILE);
  if (!h) return std::unexpected(h.error());
  Closer close{*h};
  if (auto st = PlainOne(*h, what); !st) return st;
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts at the current position, so the pointer has to be at 0 first.
  if (!SetFilePointerEx(*h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(*h))
    return base::Fail(detail::LastError("truncate " + what));
  for (std::size_t off = 0; off < data.size();) {
    // WriteFile takes a 32-bit count, so a larger size_t must not be cast directly. 2.5 MiB go out
    // as 1, 1 and 0.5 MiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
    DWORD put = 0;
    if (!::WriteFile(*h, data.data() + off, want, &put, nullptr)) return base::Fail(detail::LastError("write " + what));
    off += put;
  }
  if (!FlushFileBuffers(*h)) return base::Fail(detail::LastError("flush " + what));
  (void)mode;  // 0600 and the like: nothing to set on Windows
  return base::Ok();
}

base::Status HeldDir::Remove(std::string_view name) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  // No file or folder option is set, so either kind can be removed, and a link is opened and
  // deleted itself.
  auto h = OpenEntry(handle_, what, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!h) {
    if (h.error().Is(base::kNotFound)) return base::Ok();
    return std::unexpected(h.error());
  }
  Closer close{*h};
  // Only marks the entry; it disappears when the last handle to it closes, normally ours at the
  // end of this method. A folder that is not empty fails here.
  FILE_DISPOSITION_INFO del{TRUE};
  if (!SetFileInformationByHandle(*h, FileDispositionInfo, &del, sizeof del))
    return base::Fail(detail::LastError("delete " + what));
  return base::Ok();
}

base::Status HeldDir::Rename(std::string_view from, std::string_view to) const {
  if (auto st = detail::CheckEntryName(to); !st) return st;
  const std::string what = base::PathU8(path_ / base::U8Path(from));
  // DELETE is the right a rename needs. The handle that was checked is the one renamed, so no
  // other file can take its place in between.
  auto h = OpenEntry(handle_, what, from, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN,
                     FILE_NON_DIRECTORY_FILE);
  if (!h) return std::unexpected(h.error());
  Closer close{*h};
  if (auto st = PlainOne(*h, what); !st) return st;
  // The new name relative to the held folder.
  struct RenameInfo {
    // Layout the system call expects: the name follows the fixed part directly and runs past the
    // one-element array.
    BOOLEAN replace;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
  };
  const std::wstring target = base::Widen(to);
  // Room for the fixed part plus the whole name; "agent.json" adds 20 bytes. No terminator is
  // needed, because the length is passed.
  std::vector<char> buf(sizeof(RenameInfo) + target.size() * sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->replace = TRUE;
  // The target name is resolved from the held folder, not from a path that may have changed
  // meanwhile.
  info->root = Raw(handle_);
  info->length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->name);
  IO_STATUS_BLOCK io{};
  constexpr int kFileRenameInformation = 10;
  const NTSTATUS st = NtCalls().set_info(*h, &io, info, static_cast<ULONG>(buf.size()), kFileRenameInformation);
  if (st < 0) return base::Fail(StatusError("rename " + what + " to " + std::string(to), st));
  return base::Ok();
}

base::Result<std::vector<HeldDir::Entry>> HeldDir::List() const {
  std::vector<Entry> out;
  std::vector<char> buf(64 * 1024);
  bool first = true;
  for (;;) {
    // The listing position is kept with the handle, so the first call restarts it; otherwise a
    // second List would begin where the last one ended. Later calls fetch the next bufferful.
    if (!GetFileInformationByHandleEx(Raw(handle_), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return base::Fail(detail::WinError("list " + base::PathU8(path_), err));
    }
    first = false;
    for (std::size_t off = 0;;) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      // The name has no terminator and its length is in bytes.
      const std::wstring n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..")
        out.push_back({base::Narrow(n), (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       Reparse(e->FileAttributes, path_ / n)});
      if (e->NextEntryOffset == 0) break;
      // Offsets count from the current record, not from the buffer's start; 0 marks the last one
      // in this buffer.
      off += e->NextEntryOffset;
    }
  }
  return out;
}

base::Result<std::chrono::system_clock::time_point> HeldDir::ModTime(std::string_view name) const {
  const std::string what = base::PathU8(path_ / base::U8Path(name));
  // Reading attributes is enough here, and sharing everything leaves other users of the file
  // undisturbed.
  auto h = OpenEntry(handle_, what, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!h) return std::unexpected(h.error());
  Closer close{*h};
  if (auto st = PlainOne(*h, what); !st) return std::unexpected(st.error());
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(*h, &fi)) return base::Fail(detail::LastError("attributes " + what));
  // The time comes as two 32-bit halves; the high one is widened before the shift, which would
  // otherwise exceed its width.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
                              fi.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns steps since 1601
  // Ticks of 116444736010000000 leave 10000000 steps of 100 ns, one second after 1970. The signed
  // cast keeps times before 1970 negative.
  const auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks - kUnixEpoch) * 100);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace orvid::sys
