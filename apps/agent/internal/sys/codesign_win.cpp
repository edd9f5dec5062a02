#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "internal/sys/codesign.h"

namespace orvid::sys::detail {

namespace {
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
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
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
  if (!RsaPublicKey(spki, n, e) || n.size() > 2048 || e.size() > 8) return false;
  std::string blob(sizeof(BCRYPT_RSAKEY_BLOB), '\0');
  BCRYPT_RSAKEY_BLOB head{};
  head.Magic = BCRYPT_RSAPUBLIC_MAGIC;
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

std::vector<std::string> PlatformRoots(std::string_view subject_dn) {
  std::vector<std::string> out;
  for (DWORD where : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_READONLY_FLAG |
                                     CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
    if (store == nullptr) continue;
    CERT_NAME_BLOB name{static_cast<DWORD>(subject_dn.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(subject_dn.data()))};
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &name, c)) != nullptr)
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    CertCloseStore(store, 0);
  }
  return out;
}

base::Result<HeldFile> OpenHeld(const std::filesystem::path& file, HoldFor why) {
  // Held for the caller: no one writes, renames or deletes the file until it has run.
  const DWORD access = why == HoldFor::kRename ? GENERIC_READ | DELETE : GENERIC_READ;
  HANDLE raw = CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return base::Fail(LastError("open"));
  HeldFile h;
  h.hold = std::shared_ptr<void>(raw, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
  auto bytes = ReadHeld(h.hold);
  if (!bytes) return std::unexpected(bytes.error());
  h.bytes = std::move(*bytes);
  return h;
}

base::Result<std::string> ReadHeld(const std::shared_ptr<void>& hold) {
  HANDLE h = static_cast<HANDLE>(hold.get());
  if (h == nullptr) return base::Fail("the file is not held");
  LARGE_INTEGER size{}, zero{};
  if (!GetFileSizeEx(h, &size)) return base::Fail(LastError("size"));
  if (size.QuadPart > (1LL << 31)) return base::Fail("file is too large");
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return base::Fail(LastError("seek"));
  std::string out(static_cast<size_t>(size.QuadPart), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 24));
    if (!::ReadFile(h, out.data() + got, want, &n, nullptr)) return base::Fail(LastError("read"));
    if (n == 0) return base::Fail("file shrank while read");
    got += n;
  }
  return out;
}

base::Status RenameHeld(const std::shared_ptr<void>& hold, const std::filesystem::path& to) {
  HANDLE h = static_cast<HANDLE>(hold.get());
  if (h == nullptr) return base::Fail("the file is not held");
  const std::wstring name = std::filesystem::absolute(to).wstring();
  // The name ends in a NUL: the system turns it into its own form of a path.
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
    return base::Fail(LastError("rename the held file"));
  return base::Ok();
}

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
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  LONG st = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return static_cast<std::uint32_t>(st);
}

}  // namespace orvid::sys::detail
