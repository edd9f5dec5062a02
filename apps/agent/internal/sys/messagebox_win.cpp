/*
 * Shows the message with a single OK button and blocks the calling thread until the user closes
 * it. None adds no icon flag.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include "internal/base/utf.h"
#include "internal/sys/messagebox.h"

namespace orvid::sys {

void ShowMessageBox(std::string_view title, std::string_view text, MessageIcon icon) {
  UINT flags = MB_OK | MB_SETFOREGROUND;
  switch (icon) {
    case MessageIcon::None: break;
    case MessageIcon::Info: flags |= MB_ICONINFORMATION; break;
    case MessageIcon::Warning: flags |= MB_ICONWARNING; break;
    case MessageIcon::Error: flags |= MB_ICONERROR; break;
    case MessageIcon::Question: flags |= MB_ICONQUESTION; break;
  }
  // MessageBoxW takes the text before the title, the reverse of this function's order.
  MessageBoxW(nullptr, base::Widen(text).c_str(), base::Widen(title).c_str(), flags);
}

}  // namespace orvid::sys
