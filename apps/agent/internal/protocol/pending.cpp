#include "internal/protocol/pending.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/roaming.h"
#include "internal/sys/dpapi.h"
#include "internal/sys/files.h"

namespace orvid::protocol {
namespace {

constexpr const char* kPendingName = "connect.pending";
// Not a base64url character, so an older reader sees no password here.
constexpr std::string_view kProtectedPrefix = "~dpapi.";
constexpr std::string_view kOwnLinkPrefix = "orvid://connect/";
// Far more than any link; a bigger file is junk.
constexpr std::uint64_t kMaxPendingBytes = 64 * 1024;
// Longer than any write of the file takes.
constexpr auto kEmptyPendingGrace = std::chrono::seconds(2);

// Replaced whole through a sibling file, so two starts writing at once never
// fail on each other: the last one wins. A moment's sharing conflict with the
// reader is waited out.
std::string writePendingText(std::string_view text) {
  auto path = pendingPath();
  if (!path) return {};
  for (int attempt = 0;; ++attempt) {
    if (sys::WriteFileAtomic(*path, text, 0600)) break;
    if (attempt == 4) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25 << attempt));
  }
  return std::string(text);
}

// The hand-over is one line of text: control characters and quotes of an
// argument are percent-escaped, as they would be in a link.
std::string oneLine(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The link for the file: the password, when the link carries one, protected.
std::string pendingLinkFor(ConnectRequest r) {
  std::string link = BuildURI(r);
  bool carriesPassword = base::Trim(r.DeviceID, "/").empty() && !r.Password.empty();
  if (!carriesPassword) return link;
  std::string bare = BuildURI(r.RemoteID, "", "", "", "", "");
  auto blob = sys::Protect(r.Password, sys::ProtectScope::CurrentUser);
  // Without protection the password stays behind: the connect then waits for
  // the remote side to accept.
  if (!blob) return bare;
  return bare + "/" + std::string(kProtectedPrefix) + base::EncodeBase64(*blob, base::Base64URLRaw);
}

// Restores a protected password; any other content passes unchanged.
std::string decodePendingContent(std::string_view content) {
  if (!content.starts_with(kOwnLinkPrefix)) return std::string(content);
  std::string_view rest = content.substr(kOwnLinkPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(content);
  std::string_view seg = rest.substr(slash + 1);
  if (!seg.starts_with(kProtectedPrefix) || seg.find_first_of("/?#") != std::string_view::npos) {
    return std::string(content);
  }
  auto req = ParseArg(content);
  if (!req) return std::string(content);
  req->Password.clear();
  if (auto blob = base::DecodeBase64(seg.substr(kProtectedPrefix.size()), base::Base64URLRaw)) {
    if (auto pw = sys::Unprotect(*blob)) req->Password = std::move(*pw);
  }
  return BuildURI(*req);
}

// The trimmed content of the file's read; empty for every failure. `damaged` names
// why a file that no writer of ours leaves behind (too large, a line break or
// a control character inside, not UTF-8) is not taken.
std::string checkRaw(const base::Result<std::string>& data, std::string& damaged) {
  damaged.clear();
  if (!data) {
    if (data.error().Is(base::kTooLarge)) damaged = "larger than " + std::to_string(kMaxPendingBytes) + " bytes";
    return {};
  }
  std::string_view text = base::TrimSpace(*data);
  if (!base::ValidUtf8(text)) {
    damaged = "not UTF-8 text";
    return {};
  }
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      damaged = "not one line of text";
      return {};
    }
  }
  return std::string(text);
}

}  // namespace

base::Result<std::filesystem::path> pendingPath() {
  auto dir = roamingOrvidDir();
  if (!dir) return base::Fail(dir.error());
  return *dir / kPendingName;
}

std::string WritePending(const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    if (!isShowArg(e)) continue;
    if (PendingAge() < kShowKeepsConnectFor && isConnectRaw(readPendingPeek())) return {};
    return writePendingText(kShowLink);
  }
  if (auto req = ParseArgs(list)) return writePendingText(pendingLinkFor(std::move(*req)));
  for (const std::string& e : list) {
    // Passed on as text (claim links), but a password in it does not go to disk.
    if (base::Contains(base::ToLower(e), "orvid:")) {
      return writePendingText(oneLine(base::TrimSpace(redactSecrets(e))));
    }
  }
  return {};
}

bool TakeBackPending(std::string_view written) {
  if (written.empty()) return false;
  auto path = pendingPath();
  if (!path) return false;
  auto data = sys::ReadFileCapped(*path, kMaxPendingBytes);
  if (!data || *data != written) return false;
  return sys::Remove(*path).has_value();
}

std::string readPendingPeek() {
  auto path = pendingPath();
  if (!path) return {};
  std::string damaged;
  std::string raw = checkRaw(sys::ReadFileCapped(*path, kMaxPendingBytes), damaged);
  if (raw.empty()) return {};
  return decodePendingContent(raw);
}

std::string ReadAndClearPending() {
  auto path = pendingPath();
  if (!path) return {};
  return ReadAndClearPendingAt(*path);
}

std::string ReadAndClearPendingAt(const std::filesystem::path& path) {
  // A folder in the way is said once, not at every poll.
  static std::atomic<bool> folder_told{false};
  std::string damaged;
  auto data = sys::ReadFileCapped(path, kMaxPendingBytes);
  if (!data && data.error().Is(base::kNotFound)) {
    folder_told = false;
    return {};
  }
  if (!data && !data.error().Is(base::kTooLarge)) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory) {
      // No hand-over could ever be written here: clear it when it is empty.
      if (auto rm = sys::Remove(path); rm) {
        agentlog::DroppedFile(path, "a folder, not a file (removed)");
        folder_told = false;
      } else if (!folder_told.exchange(true)) {
        agentlog::DroppedFile(path, "a folder, not a file, and it cannot be removed: " + rm.error().text());
      }
      return {};
    }
  }
  std::string raw = checkRaw(data, damaged);
  if (!damaged.empty()) {
    // Removed, or it would be read again every poll.
    agentlog::DroppedFile(path, damaged);
    (void)sys::Remove(path);
    return {};
  }
  if (raw.empty()) {
    // A writer that writes in place may be between emptying and writing the
    // file; one left empty longer than that is cleared.
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(path, ec);
    if (!ec && data && std::filesystem::file_time_type::clock::now() - mtime >= kEmptyPendingGrace) {
      auto rm = sys::Remove(path);
      agentlog::DroppedFile(path, rm ? std::string("empty (removed)") : "empty, and it cannot be removed: " + rm.error().text());
    }
    return {};
  }
  if (!sys::Remove(path) && !sys::WriteFileInPlace(path, "", 0600)) return {};
  return decodePendingContent(raw);
}

base::Duration PendingAge() {
  auto path = pendingPath();
  if (!path) return base::Duration::zero();
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(*path, ec);
  if (ec) return base::Duration::zero();
  auto age = std::filesystem::file_time_type::clock::now() - mtime;
  if (age < decltype(age)::zero()) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(age);
}

}  // namespace orvid::protocol
