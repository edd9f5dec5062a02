/*
 * Does the lookup and the signature check with OpenSSL. FindStoreCertificates reads the folder
 * anew on each call, decodes what it finds and compares encoded subjects, so a file written by
 * AddStoreCertificate is seen by the next search. VerifyCRLSignature decodes both inputs, then
 * lets a code planted in g_verify_code take the place of the real check.
 */
#include "internal/sys/crl.h"

#include <atomic>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "internal/base/utf.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::sys {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CRLPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

std::filesystem::path StoreDir() { return StandInRoot() / "certstore"; }

// d2i_X509 moves the pointer it is given, hence the local p. The result is null when the bytes do
// not decode.
X509Ptr CertFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// Tries DER first and falls back to PEM, of which it takes the first certificate. The BIO reads
// bytes in place without copying, so bytes must outlive it.
X509Ptr CertFromFile(const std::string& bytes) {
  if (auto c = CertFromDER(bytes)) return c;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// With out null, OpenSSL allocates the buffer itself, and OPENSSL_free must release it after the
// copy. Failure gives an empty string.
std::string DERofCert(X509* c) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(c, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string DERofName(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> FindStoreCertificates(std::string_view subjectDER) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(StoreDir(), ec), end;
  if (ec) return out;  // no store folder: no certificates
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto bytes = ReadFile(it->path());
    if (!bytes) continue;
    auto cert = CertFromFile(*bytes);
    // Subjects match byte for byte in their DER form, so the same text in another string type is a
    // different name. Files that cannot be read or decoded are passed over.
    if (!cert || DERofName(X509_get_subject_name(cert.get())) != subjectDER) continue;
    std::string der = DERofCert(cert.get());
    // Comparing the re-encoded DER makes one certificate saved both as DER and as PEM count once.
    if (std::find(out.begin(), out.end(), der) == out.end()) out.push_back(std::move(der));
  }
  return out;
}

namespace {
// The test seam: -1 for the real answer, else the CryptoAPI result code to give.
std::atomic<std::int64_t> g_verify_code{-1};
}  // namespace

base::Status VerifyCRLSignature(std::string_view crlDER, std::string_view issuerCertDER) {
  const auto* p = reinterpret_cast<const unsigned char*>(crlDER.data());
  CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDER.size())), X509_CRL_free);
  if (!crl) return base::Fail("the list does not decode");
  auto cert = CertFromDER(issuerCertDER);
  if (!cert) return base::Fail("the issuer certificate does not decode");
  // Comes after both decodes, so malformed input still fails as such with a code planted. Zero is
  // a real code, verified, which is why the test is for not negative.
  if (const std::int64_t planted = g_verify_code.load(); planted >= 0) {
    return CRLVerifyOutcome(static_cast<std::uint32_t>(planted));
  }
  // The key is borrowed from cert: it must not be freed and is valid only while cert lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return base::Fail("the issuer certificate has no usable key");
  ERR_clear_error();
  // Only 1 means verified; 0 is a mismatch and a negative value an error. The queue is cleared
  // afterwards so that a later OpenSSL call on this thread does not report this failure.
  if (X509_CRL_verify(crl.get(), key) != 1) {
    ERR_clear_error();
    return base::Fail("the signature does not verify");
  }
  return base::Ok();
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetCRLVerifyCode(std::optional<std::uint32_t> code) { g_verify_code = code ? static_cast<std::int64_t>(*code) : -1; }

base::Status AddStoreCertificate(std::string_view certDER) {
  if (!CertFromDER(certDER)) return base::Fail("not a DER certificate");
  const auto dir = StoreDir();
  if (auto st = CreateDirs(dir); !st) return st;
  // The name comes from the content, so adding the same certificate again writes the same file.
  return WriteFileAtomic(dir / (Sha256Hex(certDER).substr(0, 16) + ".cer"), std::string(certDER), 0644);
}
}  // namespace testing
#endif

}  // namespace orvid::sys
