// Stamp files in %ProgramData%\Orvid\edge-iemode through which the per-user
// agent asks the LocalSystem service for machine-wide settings.
//
// A stamp is only a request: the service takes no value from its content that
// the catalogue does not already hold. Stamps are written through a temporary
// file of an unforeseeable name and a rename. The service locks the folder down (see
// sys::LockDownSharedFolder) and reads stamps with ReadPlainFile, so a link
// planted in place of a stamp is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/resources/catalog.h"

namespace orvid::resources {

inline constexpr const char kStampPendingApply[] = "pending.apply";
inline constexpr const char kStampSecureProtocols[] = "pending.secureprotocols";
inline constexpr const char kStampSchannel[] = "pending.schannel";
inline constexpr const char kStampSchannelEnabledAt[] = "schannel.enabled_at";
inline constexpr const char kStampRequireSignedOff[] = "pending.requiresignedoff";
// A user's revocation-list download met a list folder only administrators
// may change: the service downloads the lists itself.
inline constexpr const char kStampSOSUpdate[] = "pending.sosupdate";

inline constexpr const char kMachineStampFolder[] = "edge-iemode";
inline constexpr const char kMachineCryptoFolder[] = "avest";

// %ProgramData%\Orvid; "ProgramData empty" when the variable is empty.
[[nodiscard]] base::Result<std::filesystem::path> machineFolder();
// A subfolder of it. Only the service or an elevated agent creates (and
// locks) it; without those rights a missing folder is an error that names
// the service.
[[nodiscard]] base::Result<std::filesystem::path> machineSubfolder(std::string_view name);
// %ProgramData%\Orvid\edge-iemode (machineSubfolder).
[[nodiscard]] base::Result<std::filesystem::path> stampDir();
[[nodiscard]] base::Result<std::filesystem::path> stampPath(std::string_view name);
[[nodiscard]] base::Status writeStamp(std::string_view name, std::string_view content);
// A small state file's text; nullopt when it is missing, unreadable or
// damaged (over sys::kSmallFileCap, logged at most once a minute).
std::optional<std::string> readStateFile(const std::filesystem::path& path);
// The stamp's text (user side; the service reads through serviceReadStamp).
std::optional<std::string> readStamp(std::string_view name);
bool stampExists(std::string_view name);
void clearStamp(std::string_view name);

// Content parsers (pure).
// The resource id of pending.apply: text before the first line feed, trimmed, lower case.
std::string parsePendingApplyID(std::string_view text);
// A decimal 32-bit mask; nullopt for a word, an overflow or zero.
std::optional<std::uint32_t> parseStampMask(std::string_view text);
// A decimal Unix time of at least 1.
std::optional<std::int64_t> parseStampUnixTime(std::string_view text);

// pending.apply
[[nodiscard]] base::Status queuePendingApply(const Spec& spec);
std::string readPendingApplyResourceID();
bool pendingApplyExists();
void clearPendingApply();
// pending.secureprotocols
[[nodiscard]] base::Status queuePendingSecureProtocols(std::uint32_t bits);
std::optional<std::uint32_t> readPendingSecureProtocols();
bool pendingSecureProtocolsExists();
void clearPendingSecureProtocols();
// pending.schannel
[[nodiscard]] base::Status queuePendingSchannel();
bool pendingSchannelExists();
void clearPendingSchannel();
// schannel.enabled_at
[[nodiscard]] base::Status noteSchannelEnabledStamp();
void clearSchannelEnabledStamp();
// pending.requiresignedoff
[[nodiscard]] base::Result<std::filesystem::path> pendingRequireSignedPath();
[[nodiscard]] base::Status queuePendingRequireSignedOff();
bool pendingRequireSignedOffExists();
void clearPendingRequireSignedOff();
// pending.sosupdate: "1" and a line feed; what to download is never read from it.
[[nodiscard]] base::Status queuePendingSOSUpdate();
void clearPendingSOSUpdate();

// Service side.
// Creates and locks %ProgramData%\Orvid and its subfolders, parent first;
// its error means no stamp may be trusted.
[[nodiscard]] base::Status secureStampDir();
// The stamp's text when it is a plain file; a planted link is removed and
// reported as absent (with a warning in the agent log).
std::optional<std::string> serviceReadStamp(std::string_view name);

// What the stamps ask the service for, checked against the catalogue.
struct ServiceRequest {
  bool apply = false;            // pending.apply is present
  std::optional<Spec> resource;  // the live resource it names
  // Internet Settings bits to add: the named resource's mask, or the queued
  // mask when it is one of the catalogue's; 0 for none.
  std::uint32_t secureProtocols = 0;
  bool secureProtocolsStamp = false;  // pending.secureprotocols held an accepted mask
  bool schannel = false;              // pending.schannel is present
  bool ssl3 = false;                  // the named resource's mask has SSL 3.0
  bool requireSignedOff = false;      // pending.requiresignedoff is present
  bool any() const { return apply || secureProtocolsStamp || schannel || requireSignedOff; }
};
// Reads the stamps (service side) and logs what it refuses.
ServiceRequest readServiceRequest();
// True when the mask is some live resource's Browser.SecureProtocols.
bool isCatalogueMask(std::uint32_t bits);

}  // namespace orvid::resources
