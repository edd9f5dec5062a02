// Fault injection and overrides for tests; all of it compiles away outside
// test builds.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/sys/shell.h"

namespace orvid::sys::detail {

#ifdef ORVID_TEST_BUILD
bool TakeRenameFault();
bool TakeWriteFault();
// While set, every file write fails as on a full volume.
bool DiskFull();
bool TakeRegistryFault();
std::optional<bool> ElevatedOverride();
std::optional<bool> LocalSystemOverride();
// The byte count after which the next own-image read fails.
std::optional<std::uint64_t> TakeOwnImageReadFault();
#else
inline bool TakeRenameFault() { return false; }
inline bool TakeWriteFault() { return false; }
inline bool DiskFull() { return false; }
inline bool TakeRegistryFault() { return false; }
inline std::optional<bool> ElevatedOverride() { return std::nullopt; }
inline std::optional<bool> LocalSystemOverride() { return std::nullopt; }
inline std::optional<std::uint64_t> TakeOwnImageReadFault() { return std::nullopt; }
#endif

// The platform's own ShellExecute (shell_win.cpp / shell_posix.cpp).
int PlatformShellRun(const ShellRequest& request);

}  // namespace orvid::sys::detail
