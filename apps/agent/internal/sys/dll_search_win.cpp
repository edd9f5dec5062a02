#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <delayimp.h>

#include "internal/sys/dll_search.h"

namespace orvid::sys {

namespace {

// The product delay-imports every DLL that is not a KnownDLL; each one is
// loaded here by its full path in the system folder. By bare name the loader
// would hand back a module of that name that is already loaded, wherever it
// came from.
FARPROC WINAPI LoadFromSystemFolder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  wchar_t path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n + 2 >= MAX_PATH) return nullptr;
  path[n++] = L'\\';
  if (MultiByteToWideChar(CP_ACP, 0, info->szDll, -1, path + n, static_cast<int>(MAX_PATH - n)) <= 0) return nullptr;
  return reinterpret_cast<FARPROC>(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void RestrictDllSearch() noexcept {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  __pfnDliNotifyHook2 = LoadFromSystemFolder;
}

}  // namespace orvid::sys
