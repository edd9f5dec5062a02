/*
 * Implements hashing and random bytes on OpenSSL's EVP and RAND calls. A stream's context is
 * created with the object, fed by Add and closed by Finish. One ok flag carries a failure forward,
 * so later calls do nothing and Finish returns an empty string.
 */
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

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : p_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view piece) {
  if (p_->ok && !piece.empty()) p_->ok = EVP_DigestUpdate(p_->ctx, piece.data(), piece.size()) == 1;
}

std::string Sha256Stream::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!p_->ok || EVP_DigestFinal_ex(p_->ctx, md, &len) != 1) return {};
  // The context is finalized now; clearing ok turns a later Add into a no-op and makes a second
  // Finish return empty.
  p_->ok = false;
  return std::string(reinterpret_cast<const char*>(md), len);
}

base::Result<std::string> RandomBytes(std::size_t n) {
  // RAND_bytes takes its count as an int, so a larger n would not survive the cast below.
  if (n > INT_MAX) return base::Fail("random bytes: request too large");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail("random bytes: RAND_bytes failed");
  return out;
}

}  // namespace orvid::sys
