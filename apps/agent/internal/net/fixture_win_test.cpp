/*
 * Runs the same fixture from a Windows build of the tests, under Wine: the script is started by
 * its Unix path and the directory is translated for it. The test CA goes into the current user's
 * Root store, where it would outlive the process, so g_added keeps its bytes for UntrustCA to find
 * and delete that certificate again.
 */
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/utf.h"
#include "internal/net/fixture_test.h"
#include "testing/helpers.h"

namespace orvid::net::testfx {

namespace {
std::string g_added;  // DER of the CA this process trusted
}

// Wine starts a Unix program given by its Unix path; its handle cannot be
// waited on, so the fixture stops itself when it sees the stop file.
bool SpawnDetached(const std::vector<std::string>& argv, std::string* err) {
  std::wstring cmd;
  for (auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    // Quotes keep an argument with spaces in one piece; nothing inside is escaped, so arguments
    // must not contain quotes themselves.
    cmd += L'"' + base::Widen(a) + L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring exe = base::Widen(argv[0]);
  // CreateProcessW may write into the command line, hence the mutable buffer of cmd.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    *err = "CreateProcess failed: " + std::to_string(GetLastError());
    return false;
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return true;
}

// With no handle to wait on, a fixed pause gives the fixture time to notice the stop file before
// its directory is deleted.
void ReapChildren() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

std::string ToUnixPath(const std::filesystem::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  // Wine's kernel32 exports this function and Windows does not; without it the path is returned
  // unchanged.
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return p.string();
  char* s = fn(p.wstring().c_str());
  if (!s) return p.string();
  std::string out(s);
  // Wine allocates the result on the process heap, so it must be freed there and not with free or
  // delete.
  HeapFree(GetProcessHeap(), 0, s);
  return out;
}

// Registry-backed stores are written out when the last handle closes: keep no
// context open, or the chain engine (which opens the store afresh) never sees it.
bool TrustCA(const std::filesystem::path& pem, std::string* err) {
  std::string text = orvid::testing::ReadAll(pem);
  DWORD len = 0;
  // The first call, without a buffer, only measures; the second one fills der and corrects len.
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &len,
                            nullptr, nullptr)) {
    *err = "bad PEM";
    return false;
  }
  std::string der(len, '\0');
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr);
  der.resize(len);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) {
    *err = "cannot open Root store: " + std::to_string(GetLastError());
    return false;
  }
  BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), len,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before CertCloseStore, which could replace the error code.
  DWORD e = GetLastError();
  CertCloseStore(root, 0);
  if (!ok) {
    *err = "CertAddEncodedCertificateToStore failed: " + std::to_string(e);
    return false;
  }
  // Kept only after the certificate was added, so UntrustCA does nothing when TrustCA failed.
  g_added = der;
  return true;
}

void UntrustCA() {
  if (g_added.empty()) return;
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) return;
  PCCERT_CONTEXT c = nullptr;
  // Each call frees the context passed in, so the loop itself needs no release.
  while ((c = CertEnumCertificatesInStore(root, c)) != nullptr) {
    if (c->cbCertEncoded == g_added.size() && std::memcmp(c->pbCertEncoded, g_added.data(), g_added.size()) == 0) {
      // Deleting always frees the context it is given, hence the duplicate. Leaving the
      // enumeration early makes freeing c this code's job.
      CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c));
      CertFreeCertificateContext(c);
      break;
    }
  }
  CertCloseStore(root, 0);
  g_added.clear();
}

bool TlsClientLacks13() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace orvid::net::testfx
