// Revocation lists checked against their issuer: the signature of a list and
// the certificates of the machine's stores that may have made it.
//
// Windows: CryptoAPI (the lists and certificates as CryptoAPI contexts, the
// local machine's and the current user's "Root" and "CA" stores). Stand-in:
// OpenSSL, and for the stores the certificate files (DER or PEM) in the
// folder "certstore" under StandInRoot().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

// The DER certificates of the machine's stores whose subject is the given
// DER-encoded name, each once; empty when none.
[[nodiscard]] base::Result<std::vector<std::string>> FindStoreCertificates(std::string_view subjectDER);

// Ok when the DER list's signature was made with the key of the DER
// certificate; an error that says why otherwise (a list or certificate that
// does not decode, a signature that does not verify).
[[nodiscard]] base::Status VerifyCRLSignature(std::string_view crlDER, std::string_view issuerCertDER);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Adds a DER certificate to the current user's "CA" store (Windows: the real
// store of the test prefix; stand-in: the certstore folder).
[[nodiscard]] base::Status AddStoreCertificate(std::string_view certDER);
}  // namespace testing
#endif

}  // namespace orvid::sys
