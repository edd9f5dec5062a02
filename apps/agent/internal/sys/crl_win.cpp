/*
 * Does the lookup and the signature check with CryptoAPI contexts. FindStoreCertificates gathers
 * matches from four system stores into one list without duplicates. VerifyCRLSignature turns both
 * inputs into contexts, gets a result code from CryptoAPI or from g_verify_code, and leaves its
 * meaning to CRLVerifyOutcome. Error codes are saved before any release call, since a release may
 * change the thread's last error.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <wincrypt.h>

#include <algorithm>
#include <atomic>

#include "internal/sys/crl.h"

// crypt32 is no KnownDLL: the executable delay-imports it, and the first
// call loads it from the system folder only (RestrictDllSearch).
namespace orvid::sys {
namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The header spells these codes as plain numbers; this ties them to the SDK's constants and stops
// the build if they differ.
static_assert(IsNoProviderCode(static_cast<std::uint32_t>(NTE_BAD_ALGID)) &&
              IsNoProviderCode(static_cast<std::uint32_t>(CRYPT_E_UNKNOWN_ALGO)) &&
              IsNoProviderCode(static_cast<std::uint32_t>(NTE_PROV_TYPE_NOT_DEF)));

// The test seam: -1 for the real answer, else the result code to give.
std::atomic<std::int64_t> g_verify_code{-1};

// A store that does not exist gives null instead of being created. Read-only access lets an
// ordinary user open the local machine's stores.
HCERTSTORE OpenSystemStore(DWORD location, const wchar_t* name, bool write) {
  DWORD flags = location | (write ? 0 : CERT_STORE_READONLY_FLAG) | CERT_STORE_OPEN_EXISTING_FLAG;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
}

}  // namespace

base::Result<std::vector<std::string>> FindStoreCertificates(std::string_view subjectDER) {
  std::vector<std::string> out;
  CERT_NAME_BLOB name{static_cast<DWORD>(subjectDER.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(subjectDER.data()))};
  for (DWORD loc : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    for (const wchar_t* store : {L"Root", L"CA"}) {
      HCERTSTORE h = OpenSystemStore(loc, store, false);
      if (h == nullptr) continue;
      PCCERT_CONTEXT cert = nullptr;
      // The call frees the previous context, and the loop ends on null, so no context remains to
      // be released.
      while ((cert = CertFindCertificateInStore(h, kEnc, 0, CERT_FIND_SUBJECT_NAME, &name, cert)) != nullptr) {
        std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        // The current user's view of a store also shows the local machine's certificates, so the
        // same one commonly turns up twice.
        if (std::find(out.begin(), out.end(), der) == out.end()) out.push_back(std::move(der));
      }
      CertCloseStore(h, 0);
    }
  }
  return out;
}

base::Status VerifyCRLSignature(std::string_view crlDER, std::string_view issuerCertDER) {
  PCCRL_CONTEXT crl = CertCreateCRLContext(kEnc, reinterpret_cast<const BYTE*>(crlDER.data()), static_cast<DWORD>(crlDER.size()));
  if (crl == nullptr) return base::Fail(detail::LastError("the list does not decode"));
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(issuerCertDER.data()), static_cast<DWORD>(issuerCertDER.size()));
  if (cert == nullptr) {
    // The error is captured before the list is released, while the last error still belongs to the
    // failed decode.
    base::Error e = detail::LastError("the issuer certificate does not decode");
    CertFreeCRLContext(crl);
    return base::Fail(e);
  }
  DWORD err = 0;
  if (const std::int64_t planted = g_verify_code.load(); planted >= 0) {
    err = static_cast<DWORD>(planted);
  } else if (!CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL,
                                                const_cast<CRL_CONTEXT*>(crl), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                const_cast<CERT_CONTEXT*>(cert), 0, nullptr)) {
    // The code decides the kind of error: 0x80090008 becomes kCRLNoProvider, while 0x80090006, a
    // bad signature, becomes a plain failure.
    err = GetLastError();
  }
  CertFreeCertificateContext(cert);
  CertFreeCRLContext(crl);
  return CRLVerifyOutcome(err);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// Codes such as 0x80090008 exceed a signed 32-bit value; widened to 64 bits they stay positive and
// cannot collide with -1.
void SetCRLVerifyCode(std::optional<std::uint32_t> code) { g_verify_code = code ? static_cast<std::int64_t>(*code) : -1; }

base::Status AddStoreCertificate(std::string_view certDER) {
  // Opened for writing and without the open-existing flag, so the store is created if the user has
  // none yet. Adding a certificate already present succeeds and keeps the stored one.
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
  if (h == nullptr) return base::Fail(detail::LastError("open the CA store"));
  const BOOL ok = CertAddEncodedCertificateToStore(h, kEnc, reinterpret_cast<const BYTE*>(certDER.data()), static_cast<DWORD>(certDER.size()),
                        CERT_STORE_ADD_USE_EXISTING, nullptr);
  const DWORD err = ok ? 0 : GetLastError();
  CertCloseStore(h, 0);
  if (!ok) return base::Fail(detail::WinError("add the certificate", err));
  return base::Ok();
}
}  // namespace testing
#endif

}  // namespace orvid::sys
