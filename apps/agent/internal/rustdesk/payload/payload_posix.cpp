/*
 * Places the setup file in the read-only data section at build time and returns a view of it
 * without copying; a build without the macro gets an empty view.
 */
#include "internal/rustdesk/payload/payload.h"

// The setup file is taken in at assembly time.
#ifdef ORVID_RD_SETUP_FILE
__asm__(".section .rodata\n"
        ".global orvid_rd_setup_begin\n"
        ".global orvid_rd_setup_end\n"
        ".balign 16\n"
        "orvid_rd_setup_begin:\n"
        ".incbin \"" ORVID_RD_SETUP_FILE "\"\n"
        "orvid_rd_setup_end:\n"
        ".previous\n");
// Declared as arrays, so the names themselves are the label addresses.
extern "C" const char orvid_rd_setup_begin[];
extern "C" const char orvid_rd_setup_end[];
#endif

namespace orvid::rustdesk::payload {

std::string_view Bytes() {
#ifdef ORVID_RD_SETUP_FILE
  return std::string_view(orvid_rd_setup_begin, static_cast<size_t>(orvid_rd_setup_end - orvid_rd_setup_begin));
#else
  return {};
#endif
}

}  // namespace orvid::rustdesk::payload
