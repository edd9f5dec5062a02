/*
 * Asks Windows for the name of the user whose session is attached to the console.
 */
#include <windows.h>
#include <wtsapi32.h>

#include "internal/base/utf.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::winsvc {

std::string ConsoleSessionUserName() {
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return {};
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buf, &bytes) || !buf) {
    return {};
  }
  std::string name = base::Narrow(buf);
  // Windows allocated the buffer, so it is freed here, after the name was copied out.
  WTSFreeMemory(buf);
  return name;
}

}  // namespace orvid::winsvc
