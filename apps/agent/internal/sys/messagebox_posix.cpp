/*
 * Prints the message with its icon as a word in brackets, such as "[warning] Title: text", and
 * returns without waiting for an answer.
 */
#include "internal/sys/messagebox.h"

#include <cstdio>

namespace orvid::sys {

void ShowMessageBox(std::string_view title, std::string_view text, MessageIcon icon) {
  const char* kind = "info";
  switch (icon) {
    case MessageIcon::None: kind = "message"; break;
    case MessageIcon::Info: kind = "info"; break;
    case MessageIcon::Warning: kind = "warning"; break;
    case MessageIcon::Error: kind = "error"; break;
    case MessageIcon::Question: kind = "question"; break;
  }
  // A string_view need not end in a null, so each length is passed along.
  std::fprintf(stderr, "[%s] %.*s: %.*s\n", kind, static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
}

}  // namespace orvid::sys
