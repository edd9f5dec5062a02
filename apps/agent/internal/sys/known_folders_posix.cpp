/*
 * Maps each KnownFolder to a path taken from an environment variable, or to a folder under
 * StandInRoot() when the variable gives nothing. FromEnv returns an empty path for an unset
 * variable and for an empty one, so callers treat both alike. KnownFolderPath asks for the root
 * first, so the root gets created even when a variable then supplies the answer.
 */
#include "internal/sys/known_folders.h"

#include <unistd.h>

#include <system_error>

#include "internal/base/utf.h"
#include "internal/sys/env.h"

namespace orvid::sys {
namespace {

std::filesystem::path FromEnv(const char* name) {
  auto v = GetEnv(name);
  if (!v || v->empty()) return {};
  return base::U8Path(*v);
}

}  // namespace

std::filesystem::path StandInRoot() {
  std::filesystem::path root = FromEnv("ORVID_STANDIN_ROOT");
  if (root.empty()) {
    std::filesystem::path home = FromEnv("HOME");
    // Without HOME the user ID keeps users apart in the shared folder: user 1000 gets
    // /tmp/.orvid-standin-1000.
    root = home.empty() ? std::filesystem::path("/tmp") / (".orvid-standin-" + std::to_string(getuid()))
                        : home / ".orvid-standin";
  }
  // With an error code a failed create does not throw; the path is returned either way.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return root;
}

base::Result<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept {
  try {
    std::filesystem::path p;
    const std::filesystem::path root = StandInRoot();
    // Shared by RoamingAppData and StartMenuPrograms, so setting APPDATA moves both.
    auto roaming = [&] {
      auto r = FromEnv("APPDATA");
      return r.empty() ? root / "AppData" / "Roaming" : r;
    };
    switch (folder) {
      case KnownFolder::RoamingAppData: p = roaming(); break;
      case KnownFolder::LocalAppData:
        p = FromEnv("LOCALAPPDATA");
        if (p.empty()) p = root / "AppData" / "Local";
        break;
      case KnownFolder::ProgramFiles:
        p = FromEnv("ProgramFiles");
        if (p.empty()) p = root / "Program Files";
        break;
      case KnownFolder::ProgramData:
        p = FromEnv("ProgramData");
        if (p.empty()) p = root / "ProgramData";
        break;
      case KnownFolder::Temp:
        p = FromEnv("TEMP");
        if (p.empty()) p = FromEnv("TMP");
        if (p.empty()) p = root / "Temp";
        break;
      case KnownFolder::Desktop:
        p = FromEnv("USERPROFILE");
        p = p.empty() ? root / "Desktop" : p / "Desktop";
        break;
      case KnownFolder::StartMenuPrograms:
        p = roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
        break;
      case KnownFolder::System32:
        p = FromEnv("SystemRoot");
        p = p.empty() ? root / "Windows" / "System32" : p / "System32";
        break;
    }
    // A relative value from the environment is resolved against the working folder, which keeps
    // the result absolute.
    return std::filesystem::absolute(p);
  } catch (const std::exception& e) {
    // The function is noexcept, so an exception that got past this point would end the program.
    return base::Fail(std::string("known folder: ") + e.what());
  }
}

}  // namespace orvid::sys
