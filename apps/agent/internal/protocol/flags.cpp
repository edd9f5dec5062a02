#include "internal/protocol/flags.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/protocol/connect.h"

namespace orvid::protocol {
namespace {

bool isFlag(std::string_view entry, std::string_view flag) { return base::EqualFold(base::TrimSpace(entry), flag); }

template <class Pred>
ArgList without(const ArgList& list, Pred drop) {
  ArgList out;
  for (const std::string& e : list) {
    if (!drop(e)) out.push_back(e);
  }
  return out;
}

}  // namespace

bool hasExactFlag(const ArgList& list, std::string_view flag) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return isFlag(e, flag); });
}

bool HasServiceFlag(const ArgList& list) { return hasExactFlag(list, kServiceFlag); }
bool HasInstallFlag(const ArgList& list) { return hasExactFlag(list, kInstallFlag); }
bool HasServiceLaunchFlag(const ArgList& list) { return hasExactFlag(list, kServiceLaunchFlag); }
bool HasAutostartFlag(const ArgList& list) {
  return hasExactFlag(list, kAutostartFlag) || hasExactFlag(list, kSilentFlag);
}
bool HasApplyUpdateFlag(const ArgList& list) { return hasExactFlag(list, kApplyUpdateFlag); }

bool hasUninstallFlag(const ArgList& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& e) {
    return e == "--uninstall" || e == "/uninstall" || e == "-uninstall";
  });
}

ArgList StripServiceFlags(const ArgList& list) {
  return without(list, [](const std::string& e) {
    return isFlag(e, kServiceFlag) || isFlag(e, kServiceLaunchFlag) || isFlag(e, kInstallFlag);
  });
}

ArgList StripApplyUpdateFlag(const ArgList& list) {
  return without(list, [](const std::string& e) { return isFlag(e, kApplyUpdateFlag); });
}

ArgList WithQuietRelaunchFlags(const ArgList& list) {
  ArgList out{std::string(kAutostartFlag)};
  for (const std::string& e : list) {
    if (base::TrimSpace(e).empty() || isFlag(e, kAutostartFlag) || isFlag(e, kSilentFlag)) continue;
    out.push_back(e);
  }
  return out;
}

bool HasProtocolArgs(const ArgList& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& e) {
    if (isShowArg(e)) return true;
    std::string t = base::ToLower(base::TrimSpace(e));
    return base::Contains(t, "orvid:") && !base::Contains(t, "orvid://claim") && !base::Contains(t, "orvid:claim");
  });
}

}  // namespace orvid::protocol
