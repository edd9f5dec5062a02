#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fmt/format.h>

#include <cstring>

#include "internal/base/utf.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"

namespace orvid::sys {

namespace {

struct TrustState {
  WINTRUST_DATA data{};
  WINTRUST_FILE_INFO file{};
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  bool open = false;
  ~TrustState() {
    if (open) {
      data.dwStateAction = WTD_STATEACTION_CLOSE;
      WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
  }
};

std::string CertSha(PCCERT_CONTEXT c) {
  return Sha256Hex(std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
}

std::string Subject(PCCERT_CONTEXT c) {
  wchar_t buf[256] = {};
  CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256);
  return base::Narrow(buf);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

base::Result<VerifiedFile> VerifyCodeSignature(const std::filesystem::path& file, const CodeSignPolicy& policy) {
  const std::string what = "code signature of " + file.filename().string();
  // Held for the caller: no one writes, renames or deletes the file until it has run.
  HANDLE raw = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return base::Fail(detail::LastError(what + ": open"));
  auto hold = std::shared_ptr<void>(raw, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(raw, &size)) return base::Fail(detail::LastError(what + ": size"));
  if (size.QuadPart > (1LL << 31)) return base::Fail(what + ": file is too large");
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - got, 1u << 24));
    if (!::ReadFile(raw, bytes.data() + got, want, &n, nullptr)) return base::Fail(detail::LastError(what + ": read"));
    if (n == 0) return base::Fail(what + ": file shrank while read");
    got += n;
  }

  VerifiedFile out;
  out.path = file;
  out.sha256 = Sha256Hex(bytes);

  TrustState ts;
  std::wstring wpath = file.wstring();
  ts.file.cbStruct = sizeof(ts.file);
  ts.file.pcwszFilePath = wpath.c_str();
  ts.file.hFile = raw;
  ts.data.cbStruct = sizeof(ts.data);
  ts.data.dwUIChoice = WTD_UI_NONE;
  ts.data.fdwRevocationChecks = WTD_REVOKE_NONE;
  ts.data.dwUnionChoice = WTD_CHOICE_FILE;
  ts.data.pFile = &ts.file;
  ts.data.dwStateAction = WTD_STATEACTION_VERIFY;
  ts.data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  LONG st = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &ts.action, &ts.data);
  ts.open = true;
  if (st == static_cast<LONG>(TRUST_E_NOSIGNATURE) || st == static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN))
    return base::Fail(what + ": not signed");
  if (st == static_cast<LONG>(TRUST_E_BAD_DIGEST))
    return base::Fail(what + ": signature does not match the file (altered after signing)");
  if (st != 0) return base::Fail(fmt::format("{}: signature is not valid (0x{:08x})", what, static_cast<uint32_t>(st)));

  if (auto t = detail::CheckCertificateTable(bytes); !t) return base::FailWrap(what, t.error());

  CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(ts.data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* sgnr = prov != nullptr ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  if (sgnr == nullptr || sgnr->csCertChain == 0 || sgnr->pasCertChain == nullptr ||
      sgnr->pasCertChain[0].pCert == nullptr)
    return base::Fail(what + ": signer certificate not found");
  PCCERT_CONTEXT leaf = sgnr->pasCertChain[0].pCert;
  out.signer = Subject(leaf);
  out.leaf_sha256 = CertSha(leaf);

  // The extra store: the signature's own certificates plus the pinned root, so a
  // chain to our root is complete even where that root is not installed.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  HCERTSTORE pinned = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  auto closeStores = [&] {
    if (extra) CertCloseStore(extra, 0);
    if (pinned) CertCloseStore(pinned, 0);
  };
  if (extra == nullptr || pinned == nullptr) {
    closeStores();
    return base::Fail(detail::LastError(what + ": certificate store"));
  }
  for (DWORD i = 0; i < prov->chStores; ++i) CertAddStoreToCollection(extra, prov->pahStores[i], 0, 0);
  if (!policy.root_der.empty()) {
    CertAddEncodedCertificateToStore(pinned, X509_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(policy.root_der.data()),
                                     static_cast<DWORD>(policy.root_der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
    CertAddStoreToCollection(extra, pinned, 0, 0);
  }

  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(nullptr, leaf, nullptr, extra, &para, 0,
                                       nullptr, &chain);
  if (!built || chain == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    if (chain) CertFreeCertificateChain(chain);
    closeStores();
    return base::Fail(detail::LastError(what + ": signer chain"));
  }
  DWORD err = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  std::string topDer(reinterpret_cast<const char*>(top->pbCertEncoded), top->cbCertEncoded);
  out.root_sha256 = CertSha(top);
  CertFreeCertificateChain(chain);
  closeStores();

  std::string rootPin = policy.root_sha256;
  if (rootPin.empty() && !policy.root_der.empty()) rootPin = Sha256Hex(policy.root_der);
  const bool topIsPinned = !rootPin.empty() && out.root_sha256 == rootPin &&
                           (policy.root_der.empty() || topDer == policy.root_der);
  if (err & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return base::Fail(what + ": signer chain: certificate is not valid for code signing");
  if (err & CERT_TRUST_IS_PARTIAL_CHAIN)
    return base::Fail(what + ": signer chain: issuer not found (" + out.signer + ")");
  if (err == CERT_TRUST_IS_UNTRUSTED_ROOT && !topIsPinned)
    return base::Fail(what + ": signer chain: untrusted root (" + out.signer + ")");
  if (err != 0 && err != CERT_TRUST_IS_UNTRUSTED_ROOT)
    return base::Fail(fmt::format("{}: signer chain: error status 0x{:x} ({})", what, err, out.signer));

  if (!policy.leaf_sha256.empty() && out.leaf_sha256 == policy.leaf_sha256)
    out.pinned_by = "leaf";
  else if (topIsPinned)
    out.pinned_by = "root";
  else if (!policy.file_sha256.empty() && out.sha256 == Lower(policy.file_sha256))
    out.pinned_by = "file";
  else
    return base::Fail(what + ": no pin matches the signer " + out.signer + " (leaf " + out.leaf_sha256.substr(0, 16) +
                      ")");
  out.hold = std::move(hold);
  return out;
}

}  // namespace orvid::sys
