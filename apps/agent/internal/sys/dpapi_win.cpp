/*
 * Seals and opens secrets with DPAPI. Protect runs the data through MarkMachine before encrypting,
 * and Unprotect runs the decrypted bytes through CheckMachine, so the two must stay paired. The
 * system allocates each output buffer, which is copied into a string and then released.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <wincrypt.h>

#include "internal/sys/dpapi.h"

namespace orvid::sys {

base::Result<std::string> Protect(std::string_view in_data, ProtectScope scope) {
  const std::string data = detail::MarkMachine(in_data, scope);
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  // With this flag any user on the computer can open the blob; without it, only the same user can.
  // Unprotect needs no scope because the blob records it.
  if (scope == ProtectScope::Machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, flags, &out))
    return base::Fail(detail::LastError("protect"));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.empty()) return base::Fail("unprotect: empty blob");
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Fail(detail::LastError("unprotect"));
  std::string data(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The buffer holds the plaintext, so it is wiped before the memory goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return detail::CheckMachine(std::move(data));
}

bool ProtectionIsReal() noexcept { return true; }

}  // namespace orvid::sys
