#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/sys/crypto.h"

namespace orvid::sys {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

base::Result<std::string> RandomBytes(std::size_t n) {
  if (n > INT_MAX) return base::Fail("random bytes: request too large");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail("random bytes: RAND_bytes failed");
  return out;
}

}  // namespace orvid::sys
