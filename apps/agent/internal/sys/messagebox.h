// A modal message box; the stand-in writes the message to stderr.
#pragma once

#include <string_view>

namespace orvid::sys {

enum class MessageIcon { None, Info, Warning, Error, Question };

// Not named MessageBox: <windows.h> defines that as a macro.
void ShowMessageBox(std::string_view title, std::string_view text, MessageIcon icon = MessageIcon::Info);

}  // namespace orvid::sys
