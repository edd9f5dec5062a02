// Starts a thread that nobody joins. Kept apart from Go so that each system
// starts it its own way.
#pragma once

#include <functional>
#include <string>

namespace orvid::base {

// False, with the reason in *why, when no thread could be started; fn is then
// not run.
bool StartDetachedThread(std::function<void()> fn, std::string* why);

// Gives back to the system the committed pages of the calling thread's stack
// below the frames it is using (a margin is kept). Threads started above call it
// first. Wine commits a thread's whole stack and its thread start writes zeros
// over the top 960 KB, which then stay in the working set for the thread's life;
// on Windows only the pages in use are committed, so it finds little or nothing.
// Elsewhere it does nothing.
void TrimThreadStack();

}  // namespace orvid::base
