// Named background tasks: a detached thread whose escaping exception is caught
// and reported, never ending the process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace orvid::base {

void Go(std::string name, std::function<void()> fn);

// Where escaped exceptions are reported; the agent log installs itself here.
// Default: standard error.
void SetTaskFailureHandler(std::function<void(const std::string& task, const std::string& what)> h);

// Number of tasks started by Go that have not finished (for tests and shut-down).
int RunningTasks();
// Their names, sorted (for the shut-down log).
std::vector<std::string> RunningTaskNames();
// Waits until at most n such tasks run, or the time passes; true when they do.
bool WaitTasks(int n, std::chrono::nanoseconds within);

}  // namespace orvid::base
