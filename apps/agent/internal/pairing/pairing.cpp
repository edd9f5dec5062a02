/*
 * Keeps one pairing session as a small JSON file, sealing its secret for the current user on
 * saving and opening it again on loading. The overloads differ in how they reach the file, by path
 * or through a held folder, but share Encode and Decode and so accept and write the same format.
 * Those without a folder resolve the default one first. Loading turns every problem into "no
 * session", while saving reports a status. Loading does not look at the expiry, so a caller has to
 * ask Valid separately.
 */
#include "internal/pairing/pairing.h"

#include <nlohmann/json.hpp>

#include "internal/agentlog/agentlog.h"
#include "internal/base/base64.h"
#include "internal/base/json_util.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/dpapi.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::pairing {
namespace fs = std::filesystem;

namespace {

// Far more than any pairing; a bigger file is not ours.
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

fs::path FileIn(const fs::path& dir) { return dir / std::string(kFileName); }

// A value without the prefix is returned as it stands: "plain-old" stays "plain-old". With the
// prefix, both bad base64 and a blob that can't be unprotected give nullopt, so sealed text is
// never passed on as if it were the secret.
std::optional<std::string> UnsealSecret(const std::string& stored) {
  if (!stored.starts_with(kProtectedPrefix)) return stored;
  auto blob = base::DecodeBase64(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!blob) return std::nullopt;
  auto clear = sys::Unprotect(*blob);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

// A missing key and a value of another type both give an empty string, so "pairing_id": 7 is later
// refused as blank and no exception is thrown.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<fs::path> DefaultDir() {
  auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / "Orvid";
}

std::optional<Session> Load() {
  auto dir = DefaultDir();
  if (!dir) return std::nullopt;
  return Load(*dir);
}

namespace {

std::optional<Session> Decode(const base::Result<std::string>& data, const fs::path& path) {
  const std::string shown = base::PathU8(path);
  // A damaged file is ignored; the next pairing started replaces it.
  if (!data) {
    // The read errors are told apart for the log only. A missing file is the normal state with no
    // pairing in progress and stays silent.
    if (data.error().Is(base::kTooLarge)) {
      agentlog::DroppedFile(path, agentlog::ReadFailureWhy(data.error()));
    } else if (!data.error().Is(base::kNotFound)) {
      agentlog::Warn("pairing file {}: {}", shown, data.error().text());
    }
    return std::nullopt;
  }
  auto j = base::ParseJSON(*data);
  if (!j || !j->is_object()) {
    agentlog::DroppedFile(path, "not a JSON object");
    return std::nullopt;
  }
  Session s{Text(*j, "pairing_id"), Text(*j, "pairing_secret"), Text(*j, "bind_url"), Text(*j, "expires_at")};
  // Only these two fields are required; an empty bind_url or expires_at is accepted. Trimming
  // serves the test alone, and the values are kept as written.
  if (base::TrimSpace(s.PairingID).empty() || base::TrimSpace(s.PairingSecret).empty()) {
    agentlog::DroppedFile(path, "pairing_id or pairing_secret missing");
    return std::nullopt;
  }
  auto secret = UnsealSecret(s.PairingSecret);
  // The blank test is repeated because the earlier one saw the stored form: a sealed blank secret
  // looks non-empty until it is opened.
  if (!secret || base::TrimSpace(*secret).empty()) {
    agentlog::Warn("pairing file {}: pairing_secret cannot be unprotected for this user — ignored", shown);
    return std::nullopt;
  }
  s.PairingSecret = std::move(*secret);
  return s;
}

base::Result<std::string> Encode(const Session& s) {
  auto blob = sys::Protect(s.PairingSecret, sys::ProtectScope::CurrentUser);
  if (!blob) return base::FailWrap("protect pairing_secret", blob.error());
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and put
  // bind_url first.
  nlohmann::ordered_json j;
  j["pairing_id"] = s.PairingID;
  j["pairing_secret"] = std::string(kProtectedPrefix) + base::EncodeBase64(*blob);
  j["bind_url"] = s.BindURL;
  j["expires_at"] = s.ExpiresAt;
  try {
    // The replace handler writes invalid UTF-8 as U+FFFD, where the default handler would throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(std::string("encode pairing.json: ") + e.what());
  }
}

}  // namespace

std::optional<Session> Load(const fs::path& dir) {
  const fs::path path = FileIn(dir);
  return Decode(sys::ReadFileCapped(path, kMaxFileBytes), path);
}

std::optional<Session> Load(const sys::HeldDir& dir) {
  // The path only names the file in log lines; the reading itself goes through the held folder.
  return Decode(dir.Read(kFileName, kMaxFileBytes), FileIn(dir.path()));
}

base::Status Save(const std::string& pairing_id, const std::string& pairing_secret, const std::string& bind_url,
                  const std::string& expires_at) {
  auto dir = DefaultDir();
  if (!dir) return base::FailWrap("pairing folder", dir.error());
  return Save(*dir, Session{pairing_id, pairing_secret, bind_url, expires_at});
}

base::Status Save(const fs::path& dir, const Session& s) {
  // Encoding comes before any change on disk, so a secret that can't be protected leaves the
  // existing file as it was.
  auto encoded = Encode(s);
  if (!encoded) return std::unexpected(encoded.error());
  const std::string& text = *encoded;
  if (auto st = sys::CreateDirs(dir, 0700); !st) return base::FailWrap("pairing folder", st.error());
  // The temporary file lies in the target folder, so the rename stays within one file system.
  // Until that rename the previous pairing.json remains in place, and a failure on the way removes
  // only the temporary file.
  const fs::path tmp = dir / (std::string(kFileName) + ".tmp");
  if (auto st = sys::WriteFileInPlace(tmp, text, 0600); !st) {
    (void)sys::Remove(tmp);
    return base::FailWrap("write pairing.json.tmp", st.error());
  }
  // A tmp file left by an earlier run keeps its mode; the secret file must not.
  (void)sys::SetMode(tmp, 0600);
  if (auto st = sys::Rename(tmp, FileIn(dir)); !st) {
    (void)sys::Remove(tmp);
    return base::FailWrap("rename pairing.json", st.error());
  }
  return base::Ok();
}

base::Status Clear() {
  auto dir = DefaultDir();
  if (!dir) return base::FailWrap("pairing folder", dir.error());
  return Clear(*dir);
}

base::Status Clear(const fs::path& dir) {
  auto st = sys::Remove(FileIn(dir));
  if (!st && !st.error().Is(base::kNotFound)) return st;
  return base::Ok();
}

// No folder is created here, since the caller already holds it open.
base::Status Save(const sys::HeldDir& dir, const Session& s) {
  auto encoded = Encode(s);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto st = dir.WriteAtomic(kFileName, *encoded, 0600); !st) return base::FailWrap("write pairing.json", st.error());
  return base::Ok();
}

base::Status Clear(const sys::HeldDir& dir) { return dir.Remove(kFileName); }

bool Valid(const Session& s) { return Valid(s, base::Now()); }

bool Valid(const Session& s, base::WallTime now) {
  if (base::TrimSpace(s.ExpiresAt).empty()) return true;
  // This has to follow the blank test: "   " also differs from its trimmed form, yet means no
  // expiry.
  if (s.ExpiresAt != base::TrimSpace(s.ExpiresAt)) return false;
  auto t = base::ParseRFC3339(s.ExpiresAt);
  if (!t) return false;
  // The expiry instant itself is excluded. With now at 09:00:00 UTC, "2026-12-15T12:00:01+03:00"
  // is one second ahead and valid, while "2026-12-15T09:00:00Z" is over.
  return now < *t;
}

}  // namespace orvid::pairing
