// Child processes started without a window.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/process.h"

namespace orvid::winexec {

// Marks a not yet started command to start hidden: the window-hiding start
// flag plus CREATE_NO_WINDOW on top of the flags it already has.
void Hide(sys::Command& command);
// Starts the program hidden and lets it run on its own.
[[nodiscard]] base::Status StartDetachedHidden(const std::string& program, const std::vector<std::string>& args);
// cmd.exe /C path, hidden and detached.
[[nodiscard]] base::Status StartHiddenBatch(const std::string& path);

}  // namespace orvid::winexec
