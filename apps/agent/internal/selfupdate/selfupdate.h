// Self-update: the release manifest, version comparison and the per-device
// rollout delay. Stateless; safe from any task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/http.h"
#include "internal/semver/semver.h"

namespace orvid::selfupdate {

struct Manifest {
  std::string Version;           // version
  std::string DownloadURL;       // download_url (the counted address)
  std::string FileURL;           // file_url (the direct address)
  std::string SHA256;            // sha256
  std::string Notes;             // notes
  std::int64_t RolloutWindowSec = 0;  // rollout_window_sec

  // FileURL unless it is blank, else DownloadURL.
  std::string BinaryURL() const;
};

// GET <base>/api/public/agent-manifest (15 s, at most 1 MiB) through http,
// relative addresses resolved against the base. http is the caller's platform
// client, so a check rides its kept-alive connection instead of opening one.
[[nodiscard]] base::Result<Manifest> FetchManifest(const net::Client& http, const std::string& api_base);
// The decoding and address steps of FetchManifest; base is already trimmed.
[[nodiscard]] base::Result<Manifest> ParseManifest(std::string_view body, const std::string& base);
// The base address trimmed of blanks and trailing slashes.
std::string TrimBase(std::string_view api_base);

// Code and manifests come only over https, except from this machine itself.
[[nodiscard]] base::Status CheckTransport(std::string_view url);

using semver::CompareSemver;
using semver::NeedsUpdate;
using semver::splitVer;

std::chrono::seconds RolloutDelay(std::string_view device_id, std::chrono::nanoseconds window);
std::chrono::seconds ParseRolloutWindowSec(std::int64_t sec);

}  // namespace orvid::selfupdate
