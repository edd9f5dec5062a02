/*
 * Looks folders up through the shell, except the temp folder, which comes from GetTempPathW.
 * KnownFolderPath picks the folder ID, Shell makes the call and frees its string, and exceptions
 * thrown on the way become a failed Result.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <shlobj.h>
#include <knownfolders.h>

#include "internal/sys/known_folders.h"

namespace orvid::sys {

std::filesystem::path StandInRoot() { return {}; }

namespace {

base::Result<std::filesystem::path> Shell(REFKNOWNFOLDERID id, const char* what) {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p);
  if (FAILED(hr)) {
    // The string must be freed with CoTaskMemFree whether the call succeeded or not.
    if (p != nullptr) CoTaskMemFree(p);
    return base::Fail(detail::WinError(std::string("known folder ") + what, static_cast<DWORD>(hr)));
  }
  std::filesystem::path out(p);
  CoTaskMemFree(p);
  return out;
}

}  // namespace

base::Result<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept {
  try {
    switch (folder) {
      case KnownFolder::RoamingAppData: return Shell(FOLDERID_RoamingAppData, "RoamingAppData");
      case KnownFolder::LocalAppData: return Shell(FOLDERID_LocalAppData, "LocalAppData");
      case KnownFolder::ProgramFiles: return Shell(FOLDERID_ProgramFiles, "ProgramFiles");
      case KnownFolder::ProgramData: return Shell(FOLDERID_ProgramData, "ProgramData");
      case KnownFolder::Desktop: return Shell(FOLDERID_Desktop, "Desktop");
      case KnownFolder::StartMenuPrograms: return Shell(FOLDERID_Programs, "Programs");
      case KnownFolder::System32: return Shell(FOLDERID_System, "System");
      case KnownFolder::Temp: {
        wchar_t buf[MAX_PATH + 2];
        DWORD n = GetTempPathW(MAX_PATH + 2, buf);
        // 0 means failure, and a value above the buffer's room is the size it would have needed.
        // The buffer holds MAX_PATH + 2 characters, so MAX_PATH + 1 is the longest path that fits
        // with its terminator.
        if (n == 0 || n > MAX_PATH + 1) return base::Fail(detail::LastError("temp folder"));
        std::wstring w(buf, n);
        while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
        return std::filesystem::path(w);
      }
    }
    // Reached only by a value that is none of the enumerators.
    return base::Fail("known folder: unknown");
  } catch (const std::exception& e) {
    return base::Fail(std::string("known folder: ") + e.what());
  }
}

}  // namespace orvid::sys
