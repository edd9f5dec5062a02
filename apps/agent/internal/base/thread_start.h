// Starts a thread that nobody joins. Kept apart from Go so that each system
// starts it its own way.
#pragma once

#include <functional>
#include <string>

namespace orvid::base {

// False, with the reason in *why, when no thread could be started; fn is then
// not run.
bool StartDetachedThread(std::function<void()> fn, std::string* why);

}  // namespace orvid::base
