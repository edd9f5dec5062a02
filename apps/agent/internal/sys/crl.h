// Revocation lists checked against their issuer: the signature of a list and
// the certificates of the machine's stores that may have made it.
//
// Windows: CryptoAPI (the lists and certificates as CryptoAPI contexts, the
// local machine's and the current user's "Root" and "CA" stores). Stand-in:
// OpenSSL, and for the stores the certificate files (DER or PEM) in the
// folder "certstore" under StandInRoot().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace orvid::sys {

// Error kind of a list whose signature algorithm no crypto provider of this
// process knows (the national algorithms before their provider is installed).
inline constexpr std::string_view kCRLNoProvider = "crl_no_provider";

// CryptoAPI's answers that mean no provider here knows the algorithm:
// NTE_BAD_ALGID, CRYPT_E_UNKNOWN_ALGO, NTE_PROV_TYPE_NOT_DEF.
constexpr bool IsNoProviderCode(std::uint32_t code) {
  return code == 0x80090008u || code == 0x80091002u || code == 0x80090017u;
}

// A signature check's outcome from CryptoAPI's result code (0: verified).
inline base::Status CRLVerifyOutcome(std::uint32_t code) {
  if (code == 0) return base::Ok();
  if (IsNoProviderCode(code)) {
    return base::FailKind(std::string(kCRLNoProvider),
                          fmt::format("no crypto provider for the list's signature algorithm (0x{:08X})", code));
  }
  return base::Fail(fmt::format("the signature does not verify (0x{:08X})", code));
}

// The DER certificates of the machine's stores whose subject is the given
// DER-encoded name, each once; empty when none.
[[nodiscard]] base::Result<std::vector<std::string>> FindStoreCertificates(std::string_view subjectDER);

// Ok when the DER list's signature was made with the key of the DER
// certificate; an error that says why otherwise (a list or certificate that
// does not decode, a signature that does not verify, an algorithm no provider
// knows: kind kCRLNoProvider).
[[nodiscard]] base::Status VerifyCRLSignature(std::string_view crlDER, std::string_view issuerCertDER);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Adds a DER certificate to the current user's "CA" store (Windows: the real
// store of the test prefix; stand-in: the certstore folder).
[[nodiscard]] base::Status AddStoreCertificate(std::string_view certDER);
// Makes the signature check answer with CryptoAPI's result code (0: verified)
// for lists that decode; nullopt: the real check.
void SetCRLVerifyCode(std::optional<std::uint32_t> code);
}  // namespace testing
#endif

}  // namespace orvid::sys
