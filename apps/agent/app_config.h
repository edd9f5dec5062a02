// The folder of agent.json and the files beside it (the backup, the job
// reports). The own roaming folder is reached by name; a folder adopted from
// the console user under LocalSystem only through a held handle (never
// through a reparse point, only while that user owns it), opened anew for
// each operation.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pairing/pairing.h"
#include "internal/sys/files_nofollow.h"

namespace orvid::agent {

class App;

struct ConfigFolder {
  std::filesystem::path dir;
  std::optional<sys::HeldDir> held;  // set for an adopted folder

  [[nodiscard]] base::Result<std::string> Read(std::string_view name) const;
  [[nodiscard]] base::Status Write(std::string_view name, std::string_view data) const;  // in place
  [[nodiscard]] base::Status WriteAtomic(std::string_view name, std::string_view data) const;
  [[nodiscard]] base::Status Rename(std::string_view from, std::string_view to) const;
  [[nodiscard]] base::Status Remove(std::string_view name) const;
  [[nodiscard]] base::Result<std::vector<sys::HeldDir::Entry>> List() const;
  [[nodiscard]] base::Result<std::chrono::system_clock::time_point> ModTime(std::string_view name) const;
};

// The console user's folder, refused when it is or lies behind a reparse
// point or is owned by another user.
[[nodiscard]] base::Result<sys::HeldDir> AdoptedDir(const std::filesystem::path& dir);

// The folder of the App's agent.json (made when it is the own one).
[[nodiscard]] base::Result<ConfigFolder> OpenConfigFolder(App& app);
// The folder dir as the App reaches it (held when the App adopted a folder).
[[nodiscard]] base::Result<ConfigFolder> ConfigFolderAt(App& app, const std::filesystem::path& dir);

// pairing.json beside agent.json, reached as that folder is (never through a
// link in an adopted folder).
std::optional<pairing::Session> LoadPairingFile(const ConfigFolder& folder);
[[nodiscard]] base::Status SavePairingFile(const ConfigFolder& folder, const pairing::Session& s);
[[nodiscard]] base::Status ClearPairingFile(const ConfigFolder& folder);
bool HasPairingFile(const ConfigFolder& folder);

}  // namespace orvid::agent
