// UTF-8 inside, UTF-16 only at the Win32 call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvid::base {

// Invalid input sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::u16string ToUtf16(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
std::string FromUtf16(std::u16string_view u16);

// Paths from and to UTF-8 text (std::filesystem::path(std::string) would use
// the ANSI code page on Windows).
std::filesystem::path U8Path(std::string_view utf8);
std::string PathU8(const std::filesystem::path& p);

// True when the text is valid UTF-8.
bool ValidUtf8(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// The longest prefix of at most max_bytes that does not split a code point.
std::string_view CutUtf8Prefix(std::string_view s, size_t max_bytes);
// The longest suffix of at most max_bytes that does not start inside a code point.
std::string_view CutUtf8Suffix(std::string_view s, size_t max_bytes);

// Appends one code point as UTF-8 (a valid one: the caller checks).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace orvid::base
