/*
 * Turns raw SHA-256 digests into lower-case hex for buffers, files and password log lines. The
 * hashing itself is done by Sha256 and Sha256Stream; the code here feeds them and formats what
 * they return.
 */
#include "internal/sys/crypto.h"

#include <fmt/format.h>

#include "internal/sys/files.h"

namespace orvid::sys {

namespace {
std::string Hex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}
}  // namespace

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

base::Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
  Sha256Stream h;
  auto st = ReadFileChunks(path, [&h](std::string_view piece) {
    h.Add(piece);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  std::string raw = h.Finish();
  // Finish reports failure as an empty string, which Hex would pass on as an empty digest that
  // looks like success.
  if (raw.empty()) return base::Fail("sha256: the system's hash failed");
  return Hex(raw);
}

std::string Sha256Stream::FinishHex() { return Hex(Finish()); }

std::string PasswordForLog(std::string_view password) {
  return fmt::format("len={} fp={}", password.size(), Sha256Hex(password).substr(0, 8));
}

}  // namespace orvid::sys
