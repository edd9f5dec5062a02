/*
 * Parses and rewrites Windows paths purely as text, without asking the file system. WinVolume
 * splits off the drive, share or device part, Elements cuts what follows into names, and WinClean
 * puts both back together in one canonical spelling. The comparisons clean both sides first, and
 * IsWithin refuses some inputs, places the path relative to the root, cleans it and ends in that
 * prefix comparison.
 */
#include "internal/base/winpath.h"

#include <vector>

#include "internal/base/text.h"

namespace orvid::base {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HasDevicePrefix(std::string_view p) {
  return p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == '?' || p[2] == '.') && IsSep(p[3]);
}

// Length of "\\server\share" at the start of p, or 0.
size_t UncLength(std::string_view p, size_t start) {
  size_t i = start;
  size_t server = i;
  while (i < p.size() && !IsSep(p[i])) ++i;
  // A server with no separator after it is no volume, so "\\server" alone gives 0.
  if (i == server || i == p.size()) return 0;
  ++i;
  size_t share = i;
  while (i < p.size() && !IsSep(p[i])) ++i;
  if (i == share) return 0;
  return i;
}

std::string Backslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The views point into rest, so its text must outlive the result. Runs of separators yield no
// empty elements.
std::vector<std::string_view> Elements(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSep(rest[i])) ++i;
    if (i > start) out.push_back(rest.substr(start, i - start));
  }
  return out;
}

bool DotsAndBlanksOnly(std::string_view e) {
  return e.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

// Returns a view into p, with the separators as they were written.
std::string_view WinVolume(std::string_view p) {
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return p.substr(0, 2);
  if (HasDevicePrefix(p)) {
    std::string_view rest = p.substr(4);
    if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':') return p.substr(0, 6);
    if (rest.size() >= 4 && EqualFold(rest.substr(0, 3), "UNC") && IsSep(rest[3])) {
      // The server name starts after the 8 characters of "\\?\UNC\"; for "\\?\UNC\srv\share\x" the
      // length is 17.
      size_t n = UncLength(p, 8);
      if (n) return p.substr(0, n);
    }
    // "\\.\pipe\name", "\\?\Volume{...}": the first element is the device.
    size_t i = 4;
    while (i < p.size() && !IsSep(p[i])) ++i;
    return p.substr(0, i);
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    size_t n = UncLength(p, 2);
    if (n) return p.substr(0, n);
  }
  return {};
}

bool WinIsAbs(std::string_view p) {
  std::string_view vol = WinVolume(p);
  if (vol.empty()) return false;
  if (vol.size() == 2 && vol[1] == ':') return p.size() > 2 && IsSep(p[2]);
  return true;  // UNC and device paths name their root
}

std::string WinClean(std::string_view p) {
  std::string_view vol = WinVolume(p);
  std::string_view rest = p.substr(vol.size());
  // Only a drive letter gives a volume of two characters; share and device volumes are longer.
  bool drive = vol.size() == 2;
  // "C:a" stays relative to the drive's current directory, while anything after a share or device
  // volume counts as rooted.
  bool rooted = (!rest.empty() && IsSep(rest[0])) || (!vol.empty() && !drive && !rest.empty());
  std::vector<std::string_view> stack;
  for (std::string_view e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      // A kept ".." must not be popped by the next one: "a/../../b" pushes and pops a, keeps the
      // second ".." and gives "..\b". Rooted paths drop the surplus instead.
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = Backslashes(vol);
  if (rooted) out += '\\';
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '\\';
    out += stack[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string WinJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : WinClean(b);
  if (b.empty()) return WinClean(a);
  if (!WinVolume(b).empty()) return WinClean(b);
  if (IsSep(b[0])) return WinClean(std::string(WinVolume(a)) + std::string(b));
  return WinClean(std::string(a) + "\\" + std::string(b));
}

std::string WinBase(std::string_view p) {
  if (p.empty()) return ".";
  p = p.substr(WinVolume(p).size());
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return "\\";
  size_t i = p.size();
  while (i > 0 && !IsSep(p[i - 1])) --i;
  return std::string(p.substr(i));
}

std::string WinDir(std::string_view p) {
  std::string_view vol = WinVolume(p);
  std::string_view rest = p.substr(vol.size());
  // The cut keeps the separator before the last element, so "C:\b.exe" leaves "\" and the result
  // is "C:\".
  size_t i = rest.size();
  while (i > 0 && !IsSep(rest[i - 1])) --i;
  std::string dir = WinClean(std::string(rest.substr(0, i)));
  if (dir == "." && !vol.empty()) return Backslashes(vol) + (i > 0 ? "\\" : "");
  return Backslashes(vol) + dir;
}

std::string WinExt(std::string_view p) {
  // Scanning backwards stops at a separator or colon, so the dot in "C:\a.d\README" is not taken
  // for an extension.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (IsSep(c) || c == ':') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return {};
}

bool WinEqualFold(std::string_view a, std::string_view b) { return EqualFold(WinClean(a), WinClean(b)); }

bool WinHasPrefixFold(std::string_view path, std::string_view prefix) {
  std::string p = WinClean(path);
  std::string pre = WinClean(prefix);
  // A cleaned relative path can only climb at its front; "..x" is an ordinary name and still
  // matches.
  if (pre == ".") return WinVolume(p).empty() && !(p.size() && p[0] == '\\') && p != ".." && !p.starts_with("..\\");
  if (!StartsWithFold(p, pre)) return false;
  // The match must end at an element boundary: for "C:\ab" and "C:\a" the next character is 'b',
  // so it fails. A root such as "C:\" already ends in its separator.
  return p.size() == pre.size() || pre.back() == '\\' || p[pre.size()] == '\\';
}

bool IsWithin(std::string_view root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos || root.empty()) return false;
  if (HasDevicePrefix(path) && !HasDevicePrefix(root)) return false;
  std::string_view vol = WinVolume(path);
  std::string_view rest = path.substr(vol.size());
  // The drive's own colon went with the volume. "C:x" passes here and fails the final prefix
  // comparison when the root is "C:\Data".
  if (rest.find(':') != std::string_view::npos) return false;
  for (std::string_view e : Elements(rest)) {
    // Windows drops trailing dots and blanks from names, so ".. " could act as ".." after WinClean
    // had kept it as a name.
    if (e != "." && e != ".." && DotsAndBlanksOnly(e)) return false;
  }
  std::string full;
  if (!vol.empty()) {
    full = WinClean(path);
  } else if (!rest.empty() && IsSep(rest[0])) {
    full = WinClean(std::string(WinVolume(root)) + std::string(path));
  } else {
    full = WinClean(std::string(root) + "\\" + std::string(path));
  }
  return WinHasPrefixFold(full, root);
}

}  // namespace orvid::base
