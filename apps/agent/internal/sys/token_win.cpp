/*
 * Answers the token questions from Win32 access tokens. The two yes/no checks consult the test
 * override first, then query the current process's token, and report false when a call fails. The
 * SID lookup opens another process by its ID and passes its token to TokenUserSid, which turns the
 * user into text.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <sddl.h>

#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/testing_hooks.h"
#include "internal/sys/token.h"

namespace orvid::sys {

bool IsElevated() noexcept {
  if (auto o = detail::ElevatedOverride()) return *o;
#ifdef ORVID_TEST_BUILD
  // Wine runs every process elevated; a scenario of a standard user's own
  // start (a double click on the download) says so.
  if (GetEnv("ORVID_TEST_STANDARD_USER") == "1") return false;
#endif
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  detail::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &len)) return false;
  return elevation.TokenIsElevated != 0;
}

bool IsLocalSystem() noexcept {
  if (auto o = detail::LocalSystemOverride()) return *o;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  detail::Handle token(raw);
  DWORD len = 0;
  // This call has no buffer and is expected to fail; it only puts the needed size in len, so len
  // is checked instead of the result.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len);
  if (len == 0) return false;
  std::string buf(len, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), len, &len)) return false;
  // The Sid pointer in this structure points into buf itself, so buf must live until the
  // comparison is done.
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_len = sizeof system_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &sid_len)) return false;
  return EqualSid(user->User.Sid, system_sid) != FALSE;
}

base::Result<std::string> CurrentUserName() {
  wchar_t buf[257];
  DWORD n = 257;
  if (!GetUserNameW(buf, &n)) return base::Fail(detail::LastError("current user name"));
  // On success n counts the terminating null: "anna" gives n = 5, and 4 characters are kept.
  return base::Narrow(std::wstring_view(buf, n > 0 ? n - 1 : 0));
}

namespace detail {

// Works on a token the caller opened and does not close it, so the caller keeps ownership.
base::Result<std::string> TokenUserSid(HANDLE token) {
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  if (len == 0) return base::Fail(LastError("token user"));
  std::string buf(len, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), len, &len)) return base::Fail(LastError("token user"));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return base::Fail(LastError("token user SID"));
  std::string out = base::Narrow(text);
  // The system allocated this text for the caller; it is freed only after out holds its own copy.
  LocalFree(text);
  return out;
}

base::Result<std::string> ProcessUserSidImpl(int pid) {
  // The limited query right is enough to open the process's token and is granted for more
  // processes than the full query right.
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!proc) return base::Fail(LastError("open process " + std::to_string(pid)));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(proc.get(), TOKEN_QUERY, &raw)) return base::Fail(LastError("process token"));
  Handle token(raw);
  return TokenUserSid(token.get());
}

}  // namespace detail

}  // namespace orvid::sys
