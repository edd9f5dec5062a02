/*
 * Leaves the call empty, as there is no DLL search order to restrict here.
 */
#include "internal/sys/dll_search.h"

namespace orvid::sys {

void RestrictDllSearch() noexcept {}

}  // namespace orvid::sys
