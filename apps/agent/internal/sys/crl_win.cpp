#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <wincrypt.h>

#include <algorithm>

#include "internal/sys/crl.h"

namespace orvid::sys {
namespace {

// crypt32 is no KnownDLL: it is loaded from the system folder only, never
// from beside the program.
struct Crypt32 {
  decltype(&CertCreateCRLContext) createCRL = nullptr;
  decltype(&CertFreeCRLContext) freeCRL = nullptr;
  decltype(&CertCreateCertificateContext) createCert = nullptr;
  decltype(&CertFreeCertificateContext) freeCert = nullptr;
  decltype(&CryptVerifyCertificateSignatureEx) verify = nullptr;
  decltype(&CertOpenStore) openStore = nullptr;
  decltype(&CertCloseStore) closeStore = nullptr;
  decltype(&CertFindCertificateInStore) find = nullptr;
  decltype(&CertAddEncodedCertificateToStore) add = nullptr;
  bool ok = false;
};

template <class F>
void Bind(HMODULE m, const char* name, F& f) {
  f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const Crypt32& Lib() {
  static const Crypt32 lib = [] {
    Crypt32 c;
    HMODULE m = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return c;
    Bind(m, "CertCreateCRLContext", c.createCRL);
    Bind(m, "CertFreeCRLContext", c.freeCRL);
    Bind(m, "CertCreateCertificateContext", c.createCert);
    Bind(m, "CertFreeCertificateContext", c.freeCert);
    Bind(m, "CryptVerifyCertificateSignatureEx", c.verify);
    Bind(m, "CertOpenStore", c.openStore);
    Bind(m, "CertCloseStore", c.closeStore);
    Bind(m, "CertFindCertificateInStore", c.find);
    Bind(m, "CertAddEncodedCertificateToStore", c.add);
    c.ok = c.createCRL && c.freeCRL && c.createCert && c.freeCert && c.verify && c.openStore && c.closeStore &&
           c.find && c.add;
    return c;
  }();
  return lib;
}

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenSystemStore(DWORD location, const wchar_t* name, bool write) {
  DWORD flags = location | (write ? 0 : CERT_STORE_READONLY_FLAG) | CERT_STORE_OPEN_EXISTING_FLAG;
  return Lib().openStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
}

}  // namespace

base::Result<std::vector<std::string>> FindStoreCertificates(std::string_view subjectDER) {
  const Crypt32& c = Lib();
  if (!c.ok) return base::Fail("crypt32.dll is not available");
  std::vector<std::string> out;
  CERT_NAME_BLOB name{static_cast<DWORD>(subjectDER.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(subjectDER.data()))};
  for (DWORD loc : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    for (const wchar_t* store : {L"Root", L"CA"}) {
      HCERTSTORE h = OpenSystemStore(loc, store, false);
      if (h == nullptr) continue;
      PCCERT_CONTEXT cert = nullptr;
      while ((cert = c.find(h, kEnc, 0, CERT_FIND_SUBJECT_NAME, &name, cert)) != nullptr) {
        std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        if (std::find(out.begin(), out.end(), der) == out.end()) out.push_back(std::move(der));
      }
      c.closeStore(h, 0);
    }
  }
  return out;
}

base::Status VerifyCRLSignature(std::string_view crlDER, std::string_view issuerCertDER) {
  const Crypt32& c = Lib();
  if (!c.ok) return base::Fail("crypt32.dll is not available");
  PCCRL_CONTEXT crl = c.createCRL(kEnc, reinterpret_cast<const BYTE*>(crlDER.data()), static_cast<DWORD>(crlDER.size()));
  if (crl == nullptr) return base::Fail(detail::LastError("the list does not decode"));
  PCCERT_CONTEXT cert =
      c.createCert(kEnc, reinterpret_cast<const BYTE*>(issuerCertDER.data()), static_cast<DWORD>(issuerCertDER.size()));
  if (cert == nullptr) {
    base::Error e = detail::LastError("the issuer certificate does not decode");
    c.freeCRL(crl);
    return base::Fail(e);
  }
  const BOOL ok = c.verify(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL, const_cast<CRL_CONTEXT*>(crl),
                           CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, const_cast<CERT_CONTEXT*>(cert), 0, nullptr);
  const DWORD err = ok ? 0 : GetLastError();
  c.freeCert(cert);
  c.freeCRL(crl);
  if (!ok) return base::Fail(detail::WinError("the signature does not verify", err));
  return base::Ok();
}

#ifdef ORVID_TEST_BUILD
namespace testing {
base::Status AddStoreCertificate(std::string_view certDER) {
  const Crypt32& c = Lib();
  if (!c.ok) return base::Fail("crypt32.dll is not available");
  HCERTSTORE h = Lib().openStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
  if (h == nullptr) return base::Fail(detail::LastError("open the CA store"));
  const BOOL ok = c.add(h, kEnc, reinterpret_cast<const BYTE*>(certDER.data()), static_cast<DWORD>(certDER.size()),
                        CERT_STORE_ADD_USE_EXISTING, nullptr);
  const DWORD err = ok ? 0 : GetLastError();
  c.closeStore(h, 0);
  if (!ok) return base::Fail(detail::WinError("add the certificate", err));
  return base::Ok();
}
}  // namespace testing
#endif

}  // namespace orvid::sys
