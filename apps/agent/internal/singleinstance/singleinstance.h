// One agent per logon session: a named mutex held for the process's life.
#pragma once

#include <functional>
#include <utility>

namespace orvid::singleinstance {

inline constexpr const char* kMutexName = "Local\\OrvidAgentSingleton";

using ReleaseFunc = std::function<void()>;

// (release, true) when the lock is now held, or when the lock cannot be used
// at all; (empty, false) when another process holds it or refuses us access.
// The release function gives the lock back once; later calls do nothing.
std::pair<ReleaseFunc, bool> Acquire();
// Gives back the held lock at once; nothing when none is held.
void ReleaseNow();
// True when another process holds the lock; does not take it.
bool Running();

}  // namespace orvid::singleinstance
