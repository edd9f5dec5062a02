// Where this process loads DLLs from.
#pragma once

namespace orvid::sys {

// Called first thing in the entry point: from here on every DLL that is not
// already loaded, including the delay-imported ones, comes from the system
// folder only, never from the executable's folder or the working folder
// (either may be writable by the user, e.g. Downloads). Nothing natively.
void RestrictDllSearch() noexcept;

}  // namespace orvid::sys
