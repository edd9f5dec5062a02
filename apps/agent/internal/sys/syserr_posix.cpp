/*
 * Maps a fixed set of Windows error codes to their English texts where the Win32 API is not at
 * hand, and answers "error N" for the rest, so a caller gets a non-empty text for any code.
 */
#include "internal/sys/syserr.h"

namespace orvid::sys {

std::string SystemErrorText(std::uint32_t code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 11: return "An attempt was made to load a program with an incorrect format.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    // The %1 stays in the text, as it does where FormatMessageW is told to ignore inserts.
    case 193: return "%1 is not a valid Win32 application.";
    case 1155: return "No application is associated with the specified file for this operation.";
    case 1156: return "An error occurred in sending the command to the application.";
    case 1157: return "One of the library files needed to run this application cannot be found.";
    case 1223: return "The operation was canceled by the user.";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace orvid::sys
