/*
 * Windows primitives behind the signature checks: hashing and RSA through BCrypt, lookups in the
 * system certificate stores, the root of a time stamp's chain, and work on a file through one open
 * handle. Digest serves both VerifyRsa, which checks a signature over the hash, and
 * PlatformDisallowed, which looks a certificate up by its hash. OpenHeld takes the handle and
 * reads the content through ReadHeld; RenameHeld and PlatformVerdict accept that same hold, so
 * what was read and what is renamed or judged stay one file. BCrypt and CryptoAPI objects are
 * released by hand within each function, while the file handle belongs to a shared pointer.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "internal/sys/codesign.h"

namespace orvid::sys::detail {

namespace {
// There is no default case, so a compiler can warn when an enumerator is added without a branch.
// Until it gets one, such a value falls through to SHA-256.
LPCWSTR AlgName(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha384:
      return BCRYPT_SHA384_ALGORITHM;
    case HashAlg::kSha512:
      return BCRYPT_SHA512_ALGORITHM;
    case HashAlg::kSha1:
      return BCRYPT_SHA1_ALGORITHM;
    case HashAlg::kSha256:
      break;
  }
  return BCRYPT_SHA256_ALGORITHM;
}
}  // namespace

// Returns the raw digest bytes, 32 for SHA-256, not hex. An empty string means failure, and
// callers test for it; empty input is no failure, since the loop is skipped and the hash of zero
// bytes comes back.
std::string Digest(HashAlg alg, std::string_view data) {
  BCRYPT_ALG_HANDLE a = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, AlgName(alg), nullptr, 0))) return {};
  DWORD len = 0, got = 0;
  BCRYPT_HASH_HANDLE h = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(a, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof(len),
                                             &got, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(a, &h, nullptr, 0, nullptr, 0, 0));
  std::string out(len, '\0');
  size_t off = 0;
  while (ok && off < data.size()) {
    // BCryptHashData takes a 32-bit length, so the input goes in pieces of at most 1 GiB. 2.5 GiB
    // makes three calls: 1, 1 and 0.5 GiB.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  // BCrypt wants the output size to equal the hash length exactly, which is why out was sized from
  // the provider's own property. After an earlier failure h may be null, and ok keeps this call
  // from running.
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), len, 0));
  if (h != nullptr) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(a, 0);
  return ok ? out : std::string();
}

// The key goes straight into BCrypt from its modulus and exponent: no
// CryptoAPI provider (ADVAPI32's Crypt* functions live in cryptsp.dll, which
// the loader would look for beside the executable first).
bool VerifyRsa(std::string_view spki, HashAlg alg, std::string_view data, std::string_view sig) {
  std::string n, e;
  // Both sizes are in bytes: a modulus of up to 2048 bytes is 16384 bits. The bound also keeps the
  // 32-bit header fields and the blob small.
  if (!RsaPublicKey(spki, n, e) || n.size() > 2048 || e.size() > 8) return false;
  std::string blob(sizeof(BCRYPT_RSAKEY_BLOB), '\0');
  BCRYPT_RSAKEY_BLOB head{};
  head.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  // BCrypt reads the blob as header, exponent, modulus, with no separators, so the lengths here
  // must match what is appended below. A 256-byte modulus and a 3-byte exponent give BitLength
  // 2048 and 259 bytes after the header.
  head.BitLength = static_cast<ULONG>(n.size() * 8);
  head.cbPublicExp = static_cast<ULONG>(e.size());
  head.cbModulus = static_cast<ULONG>(n.size());
  std::memcpy(blob.data(), &head, sizeof(head));
  blob += e;
  blob += n;
  BCRYPT_ALG_HANDLE a = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_RSA_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_KEY_HANDLE key = nullptr;
  bool ok = false;
  if (BCRYPT_SUCCESS(BCryptImportKeyPair(a, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key,
                                         reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()),
                                         0))) {
    // BCrypt verifies a digest, not the data. The padding must name the algorithm that made the
    // digest, because PKCS #1 v1.5 puts its identifier inside the signature; both therefore come
    // from alg. A failed Digest is empty and ends as false.
    std::string hash = Digest(alg, data);
    BCRYPT_PKCS1_PADDING_INFO pad{AlgName(alg)};
    ok = !hash.empty() &&
         BCRYPT_SUCCESS(BCryptVerifySignature(key, &pad, reinterpret_cast<PUCHAR>(hash.data()),
                                              static_cast<ULONG>(hash.size()),
                                              reinterpret_cast<PUCHAR>(const_cast<char*>(sig.data())),
                                              static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1));
    BCryptDestroyKey(key);
  }
  BCryptCloseAlgorithmProvider(a, 0);
  return ok;
}

// Returns the DER of the roots with this encoded subject. Several roots may share a name, so the
// caller gets them all as candidates, and one found through both store locations is listed twice.
// A store that does not open is skipped.
std::vector<std::string> PlatformRoots(std::string_view subject_dn) {
  std::vector<std::string> out;
  for (DWORD where : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_READONLY_FLAG |
                                     CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
    if (store == nullptr) continue;
    CERT_NAME_BLOB name{static_cast<DWORD>(subject_dn.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(subject_dn.data()))};
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in as the previous one, and the last call returns null,
    // so nothing is left to free here. A break out of this loop would have to free c itself.
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &name, c)) != nullptr)
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    CertCloseStore(store, 0);
  }
  return out;
}

// Keeps three answers apart: true at the first store that holds the certificate, false once all
// five stores were searched or found not to exist, and an error when the hash or an open fails.
// The error keeps an unreadable store from passing as one without the certificate.
base::Result<bool> PlatformDisallowed(std::string_view cert_der) {
  // Windows matches a distrusted certificate by its SHA-1 thumbprint.
  std::string sha1 = Digest(HashAlg::kSha1, cert_der);
  if (sha1.empty()) return base::Fail("no SHA-1 of the certificate");
  CRYPT_HASH_BLOB hash{static_cast<DWORD>(sha1.size()), reinterpret_cast<BYTE*>(sha1.data())};
  // Also the stores company policy fills.
  for (DWORD where : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER,
                      CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY, CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY,
                      CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE}) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     where | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"Disallowed");
    if (store == nullptr) {
      // A store never made holds nothing; any other failure cannot tell.
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;
      return base::Fail(LastError("open the Disallowed store"));
    }
    PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    const bool found = c != nullptr;
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
    if (found) return true;
  }
  return false;
}

// Builds a chain from the authority's certificate at the time given in Unix seconds, and returns
// the DER of the certificate at its top. The bag only offers intermediates to the engine; being in
// it gives a certificate no trust.
base::Result<std::string> PlatformStampRoot(std::string_view tsa_der, const std::vector<std::string>& bag,
                                            std::int64_t at) {
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(tsa_der.data()), static_cast<DWORD>(tsa_der.size()));
  if (leaf == nullptr) return base::Fail(LastError("read the authority's certificate"));
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (extra == nullptr) {
    CertFreeCertificateContext(leaf);
    return base::Fail(LastError("open a memory store"));
  }
  // An entry that does not decode is left out, and the chain is built from the rest. A certificate
  // listed twice is stored once.
  for (const std::string& der : bag)
    CertAddEncodedCertificateToStore(extra, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_TIMESTAMP_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The stamp's own time; no revocation; network retrieval allowed: a root
  // this PC lacks comes by automatic root update unless policy turns it off.
  ULARGE_INTEGER t{};
  // FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from there
  // to 1970. So at = 1 becomes 116444736010000000.
  t.QuadPart = static_cast<ULONGLONG>(at + 11644473600LL) * 10000000ULL;
  FILETIME when{t.LowPart, t.HighPart};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success here means only that the engine produced a chain, not that the chain is trusted; that
  // answer is in TrustStatus, tested against kRootFaults below.
  const BOOL ok = CertGetCertificateChain(nullptr, leaf, &when, extra, &para, 0, nullptr, &chain);
  std::string root;
  DWORD status = 0;
  if (ok && chain != nullptr && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    status = chain->TrustStatus.dwErrorStatus;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Elements run from the leaf at index 0 upward, so in a chain of three the top is index 2. In
    // a partial chain this is merely the last certificate found, and the status test refuses it.
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    root.assign(reinterpret_cast<const char*>(top->pbCertEncoded), top->cbCertEncoded);
  }
  // Read before the releases below, which may overwrite the thread's last error.
  const DWORD gle = GetLastError();
  if (chain != nullptr) CertFreeCertificateChain(chain);
  CertCloseStore(extra, 0);
  CertFreeCertificateContext(leaf);
  if (!ok) return base::Fail(fmt::format("chain engine failed ({})", gle));
  // Dates and usages are the agent's own checks; the engine answers only for the root.
  constexpr DWORD kRootFaults = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                                CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_REVOKED;
  // An untrusted root, status 0x00000020, is refused, while 0x00000001, a certificate outside its
  // dates, passes this mask.
  if (root.empty() || (status & kRootFaults) != 0) return base::Fail(fmt::format("chain status 0x{:08x}", status));
  return root;
}

base::Result<HeldFile> OpenHeld(const std::filesystem::path& file, HoldFor why) {
  // Held for the caller: no one writes, renames or deletes the file until it has run.
  const DWORD access = why == HoldFor::kRename ? GENERIC_READ | DELETE : GENERIC_READ;
  // Sharing only reads makes later opens for writing or deleting fail, and makes this open fail
  // while someone already has the file open for writing. A rename through the handle needs DELETE
  // access, so it is requested for that purpose alone.
  HANDLE raw = CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return base::Fail(LastError("open"));
  HeldFile h;
  // The handle closes when the last copy of hold goes. Ownership is taken before the read, so a
  // failed ReadHeld closes it too.
  h.hold = std::shared_ptr<void>(raw, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
  auto bytes = ReadHeld(h.hold);
  if (!bytes) return std::unexpected(bytes.error());
  h.bytes = std::move(*bytes);
  return h;
}

// Seeks to the start first, so it can be called again on the same hold and returns the whole
// content each time. The file position belongs to the handle: two threads must not read through
// one hold at once.
base::Result<std::string> ReadHeld(const std::shared_ptr<void>& hold) {
  HANDLE h = static_cast<HANDLE>(hold.get());
  if (h == nullptr) return base::Fail("the file is not held");
  LARGE_INTEGER size{}, zero{};
  if (!GetFileSizeEx(h, &size)) return base::Fail(LastError("size"));
  // Checked before the buffer is allocated. Exactly 2147483648 bytes still pass; one more is
  // refused.
  if (size.QuadPart > (1LL << 31)) return base::Fail("file is too large");
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return base::Fail(LastError("seek"));
  std::string out(static_cast<size_t>(size.QuadPart), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    // Reads at most 16 MiB at a time, so a 40 MiB file takes at least three reads. A short read is
    // fine, as the loop goes on from got.
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 24));
    if (!::ReadFile(h, out.data() + got, want, &n, nullptr)) return base::Fail(LastError("read"));
    // A successful read of zero bytes is the end of the file; without this test the loop would
    // never finish.
    if (n == 0) return base::Fail("file shrank while read");
    got += n;
  }
  return out;
}

// Renames the file behind the handle, whatever its old path names by now, and replaces an existing
// target. The hold must have been opened with HoldFor::kRename, or the system denies the call.
base::Status RenameHeld(const std::shared_ptr<void>& hold, const std::filesystem::path& to) {
  HANDLE h = static_cast<HANDLE>(hold.get());
  if (h == nullptr) return base::Fail("the file is not held");
  const std::wstring name = std::filesystem::absolute(to).wstring();
  // The name ends in a NUL: the system turns it into its own form of a path.
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  // The length is in bytes and leaves out the NUL. A name of 8 characters gives 16 here, while the
  // buffer has room for 18.
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
    return base::Fail(LastError("rename the held file"));
  return base::Ok();
}

// Returns WinVerifyTrust's own status as unsigned: 0 when the file is trusted, otherwise the error
// code. The path is passed along with the handle, and wpath must outlive both calls because fi
// only points into it.
std::uint32_t PlatformVerdict(const std::filesystem::path& file, const std::shared_ptr<void>& hold) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  std::wstring wpath = file.wstring();
  WINTRUST_FILE_INFO fi{};
  fi.cbStruct = sizeof(fi);
  fi.pcwszFilePath = wpath.c_str();
  fi.hFile = static_cast<HANDLE>(hold.get());
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fi;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Revocation is off and URL retrieval is limited to the local cache, so the verdict does not
  // wait on the network.
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  LONG st = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves state in data that a second call with the same structure must release,
  // even after a failed verdict. Its result is ignored; st keeps the first one.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return static_cast<std::uint32_t>(st);
}

}  // namespace orvid::sys::detail
