/*
 * Looks up the setup in the running executable's own resources and returns a view straight into
 * the loaded module, or an empty view when a step fails.
 */
#include <windows.h>

#include "internal/rustdesk/payload/payload.h"

namespace orvid::rustdesk::payload {

std::string_view Bytes() {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC res = FindResourceW(self, L"ORVID_RD_SETUP", MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!res) return {};
  HGLOBAL h = LoadResource(self, res);
  DWORD n = SizeofResource(self, res);
  const void* p = h ? LockResource(h) : nullptr;
  if (!p || n == 0) return {};
  return std::string_view(static_cast<const char*>(p), n);
}

}  // namespace orvid::rustdesk::payload
