// The browser pairing in progress, kept in pairing.json beside agent.json so
// that an agent restarted while the user confirms continues the same pairing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/sys/files_nofollow.h"

namespace orvid::pairing {

inline constexpr std::string_view kFileName = "pairing.json";
// A protected secret in the file: this prefix and base64 of the per-user
// protected blob. Anything else is a clear secret written by older agents.
inline constexpr std::string_view kProtectedPrefix = "dpapi:";

struct Session {
  std::string PairingID;      // pairing_id
  std::string PairingSecret;  // pairing_secret (clear here, protected on disk)
  std::string BindURL;        // bind_url
  std::string ExpiresAt;      // expires_at, as the platform sent it; empty: none

  bool operator==(const Session&) const = default;
};

// The roaming application-data folder's "Orvid" (not created).
[[nodiscard]] base::Result<std::filesystem::path> DefaultDir();

// The saved pairing with its secret unprotected; nullopt when the file is
// missing, unreadable, not JSON, its ID or secret is blank, or the secret
// cannot be unprotected (each but a missing file is logged).
std::optional<Session> Load();
std::optional<Session> Load(const std::filesystem::path& dir);

// Creates the folder when missing (0700) and replaces pairing.json (0600)
// through pairing.json.tmp, the secret protected for the current user.
[[nodiscard]] base::Status Save(const std::string& pairing_id, const std::string& pairing_secret,
                                const std::string& bind_url, const std::string& expires_at);
[[nodiscard]] base::Status Save(const std::filesystem::path& dir, const Session& s);

// Deletes pairing.json; a missing file is no error.
[[nodiscard]] base::Status Clear();
[[nodiscard]] base::Status Clear(const std::filesystem::path& dir);

// The same in a folder held open, for one that a less trusted user controls:
// pairing.json is reached only relative to it, never through a link.
std::optional<Session> Load(const sys::HeldDir& dir);
[[nodiscard]] base::Status Save(const sys::HeldDir& dir, const Session& s);
[[nodiscard]] base::Status Clear(const sys::HeldDir& dir);

// No expiry (blank) never expires; an expiry that is not RFC 3339 as written
// (a leading blank included) is invalid at once; otherwise valid before it.
bool Valid(const Session& s);
bool Valid(const Session& s, base::WallTime now);

}  // namespace orvid::pairing
