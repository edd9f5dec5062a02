/*
 * Decides whether the process needs more rights and, if so, starts it again through the elevation
 * prompt. EnsureElevated drives this: it checks the skip variable and the token, then two marks of
 * an earlier try, the flag in the arguments and the environment variable, before it calls
 * RelaunchElevated.
 */
#include "internal/elevate/elevate.h"

#include <fmt/format.h>

#include "internal/base/cmdline.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/sys/shell.h"
#include "internal/sys/token.h"

namespace orvid::elevate {

bool IsElevated() { return sys::IsElevated(); }
bool IsLocalSystem() { return sys::IsLocalSystem(); }
bool CanWriteHKLM() { return IsLocalSystem() || IsElevated(); }

bool ShouldSkip() {
  auto v = sys::GetEnv(kSkipEnv);
  return v && (*v == "1" || *v == "true");
}

// An unset variable compares unequal to "1", so it counts as not attempted.
bool AlreadyAttempted() { return sys::GetEnv(kAttemptedEnv) == "1"; }

bool hasRelaunchArg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (base::EqualFold(a, kRelaunchFlag)) return true;
  }
  return false;
}

std::vector<std::string> StripRelaunchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!base::EqualFold(a, kRelaunchFlag)) out.push_back(a);
  }
  return out;
}

base::Status RelaunchElevated(const std::vector<std::string>& args) {
  auto exe = sys::ExecutablePath();
  if (!exe) return base::FailWrap("cannot find executable path", exe.error());
  if (exe->empty() || !exe->has_parent_path()) return base::Fail("cannot find executable directory");
  std::vector<std::string> list{kRelaunchFlag};
  // Flags already in args are removed first, so the new copy gets exactly one.
  for (auto& a : StripRelaunchArgs(args)) list.push_back(std::move(a));

  sys::ShellRequest req;
  req.verb = "runas";
  req.file = base::PathU8(*exe);
  req.parameters = quoteArgs(list);
  req.workdir = exe->parent_path();
  req.show = 1;  // SW_SHOWNORMAL
  int code = sys::ShellRunCode(req);
  // ShellExecute reports success as a value above 32; lower ones are error codes.
  if (code > 32) return base::Ok();
  return base::Fail(fmt::format("UAC/elevation rejected or failed (code {})", code));
}

bool EnsureElevated(const std::vector<std::string>& args) {
  // Returns before the attempt is recorded, so the environment stays untouched here.
  if (ShouldSkip() || IsElevated()) return false;
  if (!hasRelaunchArg(args) && !AlreadyAttempted()) {
    // On success the variable stays unset in this process; the flag passed to the copy is what
    // stops it from asking again.
    if (RelaunchElevated(args)) return true;
  }
  // The environment is inherited by whatever this process starts, so no copy
  // of it asks again.
  (void)sys::SetEnv(kAttemptedEnv, "1");
  return false;
}

// Windows' own quoting rules, so every list, including empty arguments and
// folders ending in a backslash, splits back unchanged.
std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += base::QuoteWindowsArg(args[i]);
  }
  return out;
}

}  // namespace orvid::elevate
