// Every bound of the signature verifier, in one place: what one file may cost
// is decided here, never by what the file claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/sys/codesign.h"

namespace orvid::sys::detail {

// Signatures read from one file: the primary, those nested in it, and theirs.
inline constexpr std::size_t kMaxSignatures = 8;
inline constexpr int kMaxNesting = 2;
// Counter-signatures (stamps) tried on one signature.
inline constexpr std::size_t kMaxStamps = 8;
// Certificates one signed-data message may carry (a signature's or a
// stamp's); real ones carry fewer than a dozen.
inline constexpr std::size_t kMaxBagCerts = 64;
// The search for chains: their length, how many are kept, and the steps of
// one search.
inline constexpr std::size_t kMaxChainLength = 8, kMaxChains = 16, kMaxChainSteps = 256;
// RSA signature checks for one file, all signatures, stamps and chains
// together: a sound file needs a few dozen (each check is remembered).
inline constexpr std::size_t kMaxSignatureChecks = 192;
// Leaf pins one pin set may hold (any of them matches).
inline constexpr std::size_t kMaxLeafPins = 4;
// An installer package is read at most this many times its size.
inline constexpr std::uint64_t kReadBudgetFactor = 2;

// The signature checks of one file: counted against kMaxSignatureChecks and
// remembered, so that a certificate tried again under another path costs
// nothing. Once spent, every further check fails and the file is refused.
class CheckBudget {
 public:
  // Whether `sig` over `data` verifies under the key of `spki`.
  bool Verify(std::string_view spki, HashAlg alg, std::string_view data, std::string_view sig);
  bool exhausted() const { return exhausted_; }
  std::size_t used() const { return used_; }

 private:
  std::size_t used_ = 0;
  bool exhausted_ = false;
  std::map<std::string, bool> seen_;  // SHA-256 of the check's inputs -> its answer
};

// Every RSA signature check the verifier has run in this process (for tests
// of the bounds).
std::uint64_t SignatureChecksRun();

}  // namespace orvid::sys::detail
