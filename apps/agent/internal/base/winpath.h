// Windows path text handled the same on every platform ('\\' and '/' both
// separators, case-insensitive comparisons, drive and UNC roots).
#pragma once

#include <string>
#include <string_view>

namespace orvid::base {

// "C:", "\\\\server\\share", "\\\\?\\C:" or empty.
std::string_view WinVolume(std::string_view p);
bool WinIsAbs(std::string_view p);  // "C:\\x", "\\\\srv\\share\\x" (not "\\x", not "C:x")
// Backslashes, no duplicate separators, "." and ".." resolved; ".." never
// climbs above the root; "" becomes ".".
std::string WinClean(std::string_view p);
// b with a volume: b cleaned; b rooted ("\\x"): a's volume + b; else a + "\\" + b;
// always cleaned.
std::string WinJoin(std::string_view a, std::string_view b);
std::string WinDir(std::string_view p);        // cleaned parent; "." when none
std::string WinBase(std::string_view p);       // last element; "\\" for a root
std::string WinExt(std::string_view p);        // ".exe" or empty
bool WinEqualFold(std::string_view a, std::string_view b);
// Element-wise prefix, case-insensitive ("C:\\a" is a prefix of "c:/A/b", not of "C:\\ab").
bool WinHasPrefixFold(std::string_view path, std::string_view prefix);
// True when path (relative paths taken under root) stays inside root after
// cleaning. Use before touching files named by outside input. Refuses, as
// unsafe, paths with NUL, device prefixes ("\\\\?\\", "\\\\.\\"), ':' past the
// volume (streams, drive-relative) and elements made only of dots and blanks
// other than "." and "..".
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace orvid::base
