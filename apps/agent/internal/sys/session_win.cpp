/*
 * Starts programs on the desktop with its user's token instead of this process's, and finds out
 * who that user is. One way takes the token from the terminal services by session; the other goes
 * from the shell window to its process, compares users and duplicates that process's token. Both
 * build the environment from the chosen token and return without waiting for the child. The SID
 * lookups at the end work from the session's account name or from its token.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.
#include <userenv.h>
#include <wtsapi32.h>

#include <sddl.h>

#include "internal/base/utf.h"
#include "internal/sys/process.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"

namespace orvid::sys::session {

base::Result<std::uint32_t> ActiveConsoleSessionID() {
  DWORD id = WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) {
    DWORD code = GetLastError();
    if (code != 0) return base::Fail(detail::WinError("WTSGetActiveConsoleSessionId", code));
    return base::Fail("no console session");
  }
  return static_cast<std::uint32_t>(id);
}

base::Status StartInSession(std::uint32_t session, const std::filesystem::path& exe, const std::string& command_line) {
  HANDLE raw = nullptr;
  // Needs LocalSystem, and a user logged on to the session.
  if (!WTSQueryUserToken(session, &raw)) {
    DWORD code = GetLastError();
    if (code != 0) return base::Fail(base::Error::WithCause("WTSQueryUserToken: " + detail::WinMessage(code),
                                                            detail::WinError("WTSQueryUserToken", code)));
    return base::Fail("WTSQueryUserToken: WTSQueryUserToken failed");
  }
  detail::Handle user(raw);
  detail::Handle linked;
  // Only borrows the handle: user and linked own the tokens and must live until the process is
  // created.
  HANDLE token = user.get();
  TOKEN_ELEVATION_TYPE type{};
  DWORD len = 0;
  // Under UAC an administrator's session token is the limited half of a pair; the linked one is
  // the elevated half. When either query fails, the program still starts, with the token first
  // received.
  if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &len) && type == TokenElevationTypeLimited) {
    TOKEN_LINKED_TOKEN lt{};
    if (GetTokenInformation(token, TokenLinkedToken, &lt, sizeof lt, &len) && lt.LinkedToken) {
      linked = detail::Handle(lt.LinkedToken);
      token = linked.get();
    }
  }
  void* env = nullptr;
  // FALSE leaves this process's variables out. Without a block of its own, the child would get the
  // caller's environment, here that of LocalSystem.
  if (!CreateEnvironmentBlock(&env, token, FALSE)) {
    return base::Fail(detail::LastError("CreateEnvironmentBlock"));
  }
  std::wstring app = exe.wstring();
  // A writable copy, since the W forms of the CreateProcess family may modify the command line in
  // place.
  std::wstring cmd = base::Widen(command_line);
  std::wstring dir = exe.parent_path().wstring();
  // The interactive window station and its default desktop, named outright because the caller may
  // itself run on a desktop nobody sees.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                 env, dir.c_str(), &si, &pi);
  // Read before the cleanup call, which may overwrite the thread's last error.
  DWORD code = GetLastError();
  DestroyEnvironmentBlock(env);
  if (!ok) return base::Fail(detail::WinError("CreateProcessAsUser", code));
  // Closing these handles does not end the child; keeping them would leak two per start.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Ok();
}

namespace {

// The token must be a primary one and stays the caller's to close. CreateProcessWithTokenW asks
// for the impersonation privilege, which elevated administrators hold, where CreateProcessAsUserW
// may need one they normally lack.
base::Status StartWithToken(HANDLE token, const std::filesystem::path& exe, const std::string& command_line,
                            const std::filesystem::path& workdir, bool hidden) {
  void* env = nullptr;
  if (!CreateEnvironmentBlock(&env, token, FALSE)) return base::Fail(detail::LastError("CreateEnvironmentBlock"));
  std::wstring app = exe.wstring();
  std::wstring cmd = base::Widen(command_line);
  std::wstring dir = workdir.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (hidden) {
    // CreateProcessWithTokenW takes no CREATE_NO_WINDOW: a console of its
    // own, shown hidden.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NEW_CONSOLE;
  }
  PROCESS_INFORMATION pi{};
  // Logon flags 0: no profile is loaded. An empty workdir becomes null, so the child starts in
  // this process's current directory.
  BOOL ok = CreateProcessWithTokenW(token, 0, app.c_str(), cmd.data(), flags, env,
                                    dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  DWORD code = GetLastError();
  DestroyEnvironmentBlock(env);
  if (!ok) return base::Fail(detail::WinError("CreateProcessWithToken", code));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Ok();
}

}  // namespace

base::Result<int> ShellProcessId() {
  HWND shell = GetShellWindow();
  if (!shell) return base::Fail("shell window: none");
  DWORD pid = 0;
  GetWindowThreadProcessId(shell, &pid);
  // Still 0 when the shell window vanished between the two calls.
  if (pid == 0) return base::Fail(detail::LastError("shell process"));
  return static_cast<int>(pid);
}

base::Status StartAsShellUser(const std::filesystem::path& exe, const std::string& command_line,
                              const std::filesystem::path& workdir, bool hidden) {
  auto pid = ShellProcessId();
  if (!pid) return std::unexpected(pid.error());
  // Another user's shell (a custom shell, a desktop that changed hands) is
  // never the one to start this user's programs with.
  auto theirs = ProcessUserSid(*pid);
  auto ours = ProcessUserSid(CurrentPid());
  if (!theirs || !ours) return base::Fail("shell user: cannot be told");
  if (*theirs != *ours) return base::Fail("shell user: " + *theirs + ", not this process's");
  // The limited right is enough to open the process's token.
  detail::Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid)));
  if (!proc) return base::Fail(detail::LastError("open shell process"));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(proc.get(), TOKEN_DUPLICATE, &raw)) return base::Fail(detail::LastError("shell token"));
  detail::Handle shell_token(raw);
  HANDLE dup = nullptr;
  // The handle opened above can only be duplicated. The copy is made a primary token with the
  // rights that starting a process needs.
  if (!DuplicateTokenEx(shell_token.get(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                            TOKEN_ADJUST_SESSIONID,
                        nullptr, SecurityImpersonation, TokenPrimary, &dup))
    return base::Fail(detail::LastError("duplicate shell token"));
  detail::Handle token(dup);
  return StartWithToken(token.get(), exe, command_line, workdir, hidden);
}

}  // namespace orvid::sys::session

namespace orvid::sys::detail {

base::Result<std::string> TokenUserSid(HANDLE token);

// Asks for names instead of the session's token, so it also works without LocalSystem. The session
// is this process's own, which need not be the console's.
base::Result<std::string> DesktopUserSidImpl() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return base::Fail(LastError("session id"));
  auto query = [session](WTS_INFO_CLASS what) -> base::Result<std::wstring> {
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buf, &bytes))
      return base::Fail(LastError("WTSQuerySessionInformation"));
    std::wstring value = buf ? buf : L"";
    WTSFreeMemory(buf);
    return value;
  };
  auto user = query(WTSUserName);
  if (!user) return std::unexpected(user.error());
  auto domain = query(WTSDomainName);
  if (!domain) return std::unexpected(domain.error());
  // The query succeeds with an empty name when nobody is logged on, so this case needs its own
  // check.
  if (user->empty()) return base::Fail("no user logged on to session " + std::to_string(session));
  // With domain "PC1" and user "ann" this is "PC1\ann". A bare name could match an account
  // elsewhere.
  const std::wstring account = domain->empty() ? *user : *domain + L"\\" + *user;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_len = sizeof sid;
  // Not read afterwards, but the lookup fails without room for the domain name.
  wchar_t dom[256];
  DWORD dom_len = 256;
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sid_len, dom, &dom_len, &use))
    return base::Fail(LastError("look up " + base::Narrow(account)));
  // A name can also resolve to a group or a computer, whose SID must not pass for a user's.
  if (use != SidTypeUser) return base::Fail(base::Narrow(account) + ": not a user account");
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return base::Fail(LastError("SID text"));
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

base::Result<std::string> SessionUserSidImpl(std::uint32_t session) {
  HANDLE raw = nullptr;
  if (!WTSQueryUserToken(session, &raw)) return base::Fail(LastError("WTSQueryUserToken"));
  Handle token(raw);
  return TokenUserSid(token.get());
}

}  // namespace orvid::sys::detail
