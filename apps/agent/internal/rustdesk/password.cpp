/*
 * Draws random bytes in batches and maps the accepted ones onto the alphabet until the password is
 * full.
 */
#include "internal/rustdesk/password.h"

#include "internal/sys/crypto.h"

namespace orvid::rustdesk {

base::Result<std::string> genPassword(std::size_t n) {
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();  // 228
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Eight spare bytes cover the rejected ones (28 values of 256), so a short password seldom
    // needs a second draw.
    auto bytes = sys::RandomBytes(n - out.size() + 8);
    if (!bytes) return base::FailWrap("generate password", bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= kLimit) continue;
      out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace orvid::rustdesk
