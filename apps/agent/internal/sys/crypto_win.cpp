/*
 * Implements hashing and random bytes on Windows CNG. One-shot and streamed hashing follow the
 * same path: open the SHA-256 provider, create a hash on it, feed it in bounded pieces, then
 * finish into a 32-byte buffer. An ok flag stops the sequence at the first failure, and the result
 * is then an empty string.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <bcrypt.h>

#include "internal/sys/crypto.h"

namespace orvid::sys {

std::string Sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  BCRYPT_HASH_HANDLE h = nullptr;
  std::string out(32, '\0');
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes ULONG lengths: feed large inputs in pieces.
  size_t off = 0;
  while (ok && off < data.size()) {
    // At most 1 GiB goes in per call, so 2.5 GiB is fed as 1, 1 and 0.5 GiB.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), 32, 0));
  // Reached on failure too, so both handles are released on each path from here. The hash goes
  // before the provider it was created on.
  if (h != nullptr) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok ? out : std::string();
}

struct Sha256Stream::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE h = nullptr;
  bool ok = false;
  Impl() {
    ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
         BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0));
  }
  // Either handle can still be null if the constructor stopped early, since && skips creating the
  // hash when the provider did not open.
  ~Impl() {
    if (h != nullptr) BCryptDestroyHash(h);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256Stream::Sha256Stream() : p_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view piece) {
  size_t off = 0;
  while (p_->ok && off < piece.size()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(piece.size() - off, 1u << 30));
    p_->ok = BCRYPT_SUCCESS(
        BCryptHashData(p_->h, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data() + off)), n, 0));
    off += n;
  }
}

std::string Sha256Stream::Finish() {
  std::string out(32, '\0');
  if (!p_->ok || !BCRYPT_SUCCESS(BCryptFinishHash(p_->h, reinterpret_cast<PUCHAR>(out.data()), 32, 0))) return {};
  // A finished hash object takes no more data, so further Add and Finish calls must stop at the
  // flag.
  p_->ok = false;
  return out;
}

base::Result<std::string> RandomBytes(std::size_t n) {
  if (n > 0xFFFFFFFFu) return base::Fail("random bytes: request too large");
  std::string out(n, '\0');
  if (n == 0) return out;
  // The system-preferred generator flag requires a null algorithm handle, so there is no provider
  // to open or close.
  NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) return base::Fail("random bytes: BCryptGenRandom failed");
  return out;
}

}  // namespace orvid::sys
