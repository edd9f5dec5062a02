#include "internal/sys/crypto.h"

#include <fmt/format.h>

namespace orvid::sys {

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = Sha256(data);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string PasswordForLog(std::string_view password) {
  return fmt::format("len={} fp={}", password.size(), Sha256Hex(password).substr(0, 8));
}

}  // namespace orvid::sys
