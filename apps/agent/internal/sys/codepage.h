// Text in the machine's OEM code page (what Windows' own tools write into
// ZIP archives and consoles), turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orvid::sys {

// The OEM code page's number (866 on a Russian Windows, 437 on a US one).
// The stand-in models a Russian Windows: 866.
unsigned OEMCodePage();
// Bytes in the OEM code page as UTF-8.
std::string OEMToUTF8(std::string_view oem);

}  // namespace orvid::sys
