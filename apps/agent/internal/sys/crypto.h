// SHA-256 and cryptographic random bytes (BCrypt on Windows, OpenSSL natively).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// The 32-byte digest.
std::string Sha256(std::string_view data);
// Lower-case hex, 64 characters.
std::string Sha256Hex(std::string_view data);
// A file's SHA-256 in lower-case hex, hashed as it is read: memory stays flat
// whatever the file's size.
[[nodiscard]] base::Result<std::string> Sha256FileHex(const std::filesystem::path& path);
// SHA-256 fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(std::string_view piece);
  // The 32-byte digest; empty when the system's hash failed. Once only.
  std::string Finish();
  // The same in lower-case hex (empty when the hash failed).
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};
[[nodiscard]] base::Result<std::string> RandomBytes(std::size_t n);
// How a password appears in logs: "len=N fp=XXXXXXXX" (length in bytes, first
// eight hex digits of its SHA-256).
std::string PasswordForLog(std::string_view password);

}  // namespace orvid::sys
