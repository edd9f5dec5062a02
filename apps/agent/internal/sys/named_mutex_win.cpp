#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <sddl.h>

#include "internal/base/utf.h"
#include "internal/sys/named_mutex.h"

namespace orvid::sys {

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

void NamedMutex::Close() noexcept {
  if (handle_ != kNone) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
  }
}

namespace {

// Full access for SYSTEM, administrators, the interactive user and the owner,
// and a low integrity label so an elevated creator's mutex is not closed to
// medium-integrity openers by the no-write-up rule.
constexpr const wchar_t* kSharedSddl[] = {
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)(A;;GA;;;OW)S:(ML;;NW;;;LW)",
    L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)(A;;GA;;;OW)",
};

}  // namespace

NamedMutexOpen OpenNamedMutex(std::string_view name, bool allow_interactive_user) {
  NamedMutexOpen out;
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    out.code = ERROR_INVALID_NAME;
    return out;
  }
  std::wstring wname = base::Widen(name);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (allow_interactive_user) {
    for (const wchar_t* sddl : kSharedSddl) {
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) break;
      sd = nullptr;
    }
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateMutexW(sd != nullptr ? &sa : nullptr, FALSE, wname.c_str());
  DWORD err = GetLastError();
  if (sd != nullptr) LocalFree(sd);
  if (h == nullptr) {
    out.code = err;
    out.state = err == ERROR_ACCESS_DENIED ? MutexState::AccessDenied : MutexState::Failed;
    return out;
  }
  out.mutex = NamedMutex(reinterpret_cast<std::intptr_t>(h));
  out.state = err == ERROR_ALREADY_EXISTS ? MutexState::AlreadyExists : MutexState::Created;
  return out;
}

}  // namespace orvid::sys
