/*
 * Passes requests between processes as small files in one machine-wide folder. The queue functions
 * go through writeStamp and stampPath to machineSubfolder, which makes the folder when the caller
 * has the rights; the user-side read, exists and clear functions take the same route. The service
 * reads with serviceReadStamp, which works out the path without making anything, and
 * readServiceRequest merges the results into one ServiceRequest. No state is kept in memory, so
 * each call looks at the disk again.
 */
#include "internal/resources/stamps.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/secure_dir.h"

namespace orvid::resources {

namespace {

base::Result<std::filesystem::path> StampDirPath() {
  auto pd = sys::GetEnv("ProgramData");
  if (!pd || pd->empty()) return base::Fail("ProgramData empty");
  // This spells out the same subfolder as kMachineStampFolder; the two must stay equal or the
  // service would look where nobody writes.
  return base::U8Path(*pd) / "Orvid" / "edge-iemode";
}

// Accepts a number only when it fills the whole trimmed text. from_chars skips no white space and
// stops at the first foreign character, hence the trim and the end check: "12\n" gives 12, "12x"
// gives nothing, and 4294967296 overflows a 32-bit T and gives nothing.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

}  // namespace

base::Result<std::filesystem::path> machineFolder() {
  auto pd = sys::GetEnv("ProgramData");
  if (!pd || pd->empty()) return base::Fail("ProgramData empty");
  return base::U8Path(*pd) / "Orvid";
}

// An existing folder is returned as it stands. Otherwise secureStampDir does the creating, and it
// makes only kMachineStampFolder and kMachineCryptoFolder, so a new name must be added there too.
base::Result<std::filesystem::path> machineSubfolder(std::string_view name) {
  auto dir = machineFolder();
  if (!dir) return dir;
  auto sub = *dir / std::string(name);
  std::error_code ec;
  if (std::filesystem::is_directory(sub, ec)) return sub;
  // A folder a user made first would be the user's to swap for a junction:
  // only the service or an elevated agent creates it, locked.
  if (!elevate::CanWriteHKLM()) {
    return base::Fail(base::PathU8(sub) + " is missing: the OrvidAgent service creates it (is it installed and running?)");
  }
  if (auto st = secureStampDir(); !st) return std::unexpected(st.error());
  return sub;
}

base::Result<std::filesystem::path> stampDir() { return machineSubfolder(kMachineStampFolder); }

base::Result<std::filesystem::path> stampPath(std::string_view name) {
  auto dir = stampDir();
  if (!dir) return dir;
  return *dir / std::string(name);
}

// Queuing the same stamp again replaces its content, so pending.apply holds just the last resource
// queued.
base::Status writeStamp(std::string_view name, std::string_view content) {
  auto p = stampPath(name);
  if (!p) return std::unexpected(p.error());
  return sys::WriteFileAtomic(*p, content, 0644);
}

std::optional<std::string> readStateFile(const std::filesystem::path& path) {
  auto text = sys::ReadFileCapped(path);
  if (!text) {
    if (text.error().Is(base::kTooLarge)) agentlog::DroppedFile(path, agentlog::ReadFailureWhy(text.error()));
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<std::string> readStamp(std::string_view name) {
  auto p = stampPath(name);
  if (!p) return std::nullopt;
  return readStateFile(*p);
}

// With elevated rights even this check can create the folders, because stampPath resolves through
// machineSubfolder.
bool stampExists(std::string_view name) {
  auto p = stampPath(name);
  return p && sys::Exists(*p);
}

// Best effort: a failed path lookup or removal is dropped, and the caller is not told.
void clearStamp(std::string_view name) {
  if (auto p = stampPath(name)) (void)sys::Remove(*p);
}

std::string parsePendingApplyID(std::string_view text) {
  // Without a line feed, find returns npos and substr keeps the whole text. "Ab1\n" plus a time
  // gives "ab1"; empty text gives an empty id.
  return base::ToLower(base::TrimSpace(text.substr(0, text.find('\n'))));
}

std::optional<std::uint32_t> parseStampMask(std::string_view text) {
  auto v = ParseDecimal<std::uint32_t>(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseStampUnixTime(std::string_view text) {
  auto v = ParseDecimal<std::int64_t>(text);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

base::Status queuePendingApply(const Spec& spec) {
  // The time on the second line is not read back by parsePendingApplyID.
  return writeStamp(kStampPendingApply, spec.ID + "\n" + base::FormatRFC3339UTC(base::Now()) + "\n");
}
std::string readPendingApplyResourceID() { return parsePendingApplyID(readStamp(kStampPendingApply).value_or("")); }
bool pendingApplyExists() { return stampExists(kStampPendingApply); }
void clearPendingApply() { clearStamp(kStampPendingApply); }

base::Status queuePendingSecureProtocols(std::uint32_t bits) {
  // Must stay decimal, since parseStampMask reads base 10; zero would be written but read back as
  // no request.
  return writeStamp(kStampSecureProtocols, fmt::format("{}\n", bits));
}
std::optional<std::uint32_t> readPendingSecureProtocols() {
  auto t = readStamp(kStampSecureProtocols);
  return t ? parseStampMask(*t) : std::nullopt;
}
// Unlike its siblings this needs a valid mask, so a file holding "0" counts as absent.
bool pendingSecureProtocolsExists() { return readPendingSecureProtocols().has_value(); }
void clearPendingSecureProtocols() { clearStamp(kStampSecureProtocols); }

base::Status queuePendingSchannel() { return writeStamp(kStampSchannel, "1\n"); }
bool pendingSchannelExists() { return stampExists(kStampSchannel); }
void clearPendingSchannel() { clearStamp(kStampSchannel); }

base::Status noteSchannelEnabledStamp() { return writeStamp(kStampSchannelEnabledAt, fmt::format("{}\n", UnixNow())); }
void clearSchannelEnabledStamp() { clearStamp(kStampSchannelEnabledAt); }

base::Result<std::filesystem::path> pendingRequireSignedPath() { return stampPath(kStampRequireSignedOff); }
base::Status queuePendingRequireSignedOff() { return writeStamp(kStampRequireSignedOff, "1\n"); }
bool pendingRequireSignedOffExists() { return stampExists(kStampRequireSignedOff); }
void clearPendingRequireSignedOff() { clearStamp(kStampRequireSignedOff); }

base::Status secureStampDir() {
  auto dir = machineFolder();
  if (!dir) return std::unexpected(dir.error());
  // ProgramData itself is Windows' own; the stand-in's may need making.
  std::error_code ec;
  if (!std::filesystem::exists(dir->parent_path(), ec)) (void)sys::CreateDirs(dir->parent_path(), 0755);
  // Parent first: once it is locked, nobody else can replace its subfolders
  // nor put an entry of their own under a subfolder's name first.
  if (auto st = sys::LockDownMachineFolder(*dir); !st) return st;
  // The first failure ends the loop, leaving later subfolders unprocessed, so success means both
  // were locked.
  for (const char* sub : {kMachineStampFolder, kMachineCryptoFolder}) {
    if (auto st = sys::LockDownSharedFolder(*dir / sub); !st) return st;
  }
  return base::Ok();
}

std::optional<std::string> serviceReadStamp(std::string_view name) {
  auto dir = StampDirPath();
  if (!dir) return std::nullopt;
  const auto path = *dir / std::string(name);
  // Reads at most 4096 bytes' worth of stamp; other failures, such as a missing file, simply count
  // as no request.
  auto text = sys::ReadPlainFile(path, 4096);
  if (text) return *text;
  if (text.error().Is(sys::kNotPlainFile)) {
    agentlog::Warn("stamp refused: {}; removed", text.error().text());
    (void)sys::Remove(path);
  }
  return std::nullopt;
}

bool isCatalogueMask(std::uint32_t bits) {
  // Zero must be turned away first, or it would match any resource whose own mask is 0.
  if (bits == 0) return false;
  for (const Spec& s : LiveSpecs()) {
    if (s.Browser.SecureProtocols == bits) return true;
  }
  return false;
}

ServiceRequest readServiceRequest() {
  ServiceRequest r;
  if (auto apply = serviceReadStamp(kStampPendingApply)) {
    r.apply = true;
    const std::string id = parsePendingApplyID(*apply);
    r.resource = Get(id);
    // An unknown id leaves apply true with no resource, so any() still reports work.
    if (!r.resource) {
      agentlog::Warn("pending.apply names no live resource ({}); machine policies applied without resource settings",
                     base::Quote(id.substr(0, 40)));
    }
  }
  if (r.resource) {
    r.secureProtocols = r.resource->Browser.SecureProtocols;
    // ssl3 is set only from a named resource; a mask accepted from the stamp alone leaves it
    // false.
    r.ssl3 = (r.secureProtocols & kProtoSSL3) != 0;
  }
  if (auto text = serviceReadStamp(kStampSecureProtocols)) {
    auto mask = parseStampMask(*text);
    // With a resource named, the queued mask must equal that resource's own; with none, any live
    // resource's mask will do.
    if (mask && isCatalogueMask(*mask) && (!r.resource || *mask == r.resource->Browser.SecureProtocols)) {
      r.secureProtocolsStamp = true;
      // Takes effect only when no resource was named, since otherwise the accepted mask is already
      // in place.
      if (r.secureProtocols == 0) r.secureProtocols = *mask;
    } else if (mask) {
      // A number no resource asks for: a request is never taken as a value.
      agentlog::Warn("pending.secureprotocols 0x{:X} is not a resource's protocol set; ignored and removed", *mask);
      clearPendingSecureProtocols();
    }
  }
  // For these two stamps presence is the whole request; their text is not looked at.
  r.schannel = serviceReadStamp(kStampSchannel).has_value();
  r.requireSignedOff = serviceReadStamp(kStampRequireSignedOff).has_value();
  return r;
}

}  // namespace orvid::resources
