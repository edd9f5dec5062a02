// Text helpers on UTF-8 strings: trimming, case folding (ASCII and Cyrillic),
// splitting, Go-style quoting and durations, and redaction for logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::base {

// True for ASCII white space and Unicode White_Space code points (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);

std::string_view TrimSpace(std::string_view s);
// Strips leading and trailing code points found in cutset (UTF-8).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Removes the prefix/suffix once when present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Case mapping for ASCII and Cyrillic (incl. Ё Ў І Ї Є Ґ); other code points
// and invalid bytes pass through unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t FoldRune(char32_t r);  // the lower-case form used for comparisons
bool EqualFold(std::string_view a, std::string_view b);

inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
inline bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool ContainsFold(std::string_view s, std::string_view sub);
bool StartsWithFold(std::string_view s, std::string_view prefix);
bool EndsWithFold(std::string_view s, std::string_view suffix);

// Go strings.Split: an empty sep splits into code points; "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n parts (n < 0: all; n == 0: none), the last holding the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Splits around runs of white space (IsSpaceRune); no empty fields.
std::vector<std::string> Fields(std::string_view s);

// Go %q: double-quoted, \" \\ \n \r \t (and \a \b \f \v), \xNN for invalid
// bytes, \uXXXX / \UXXXXXXXX for non-printable code points.
std::string Quote(std::string_view s);

// &, <, > and " as XML entities, for text and attribute values.
std::string XMLEscape(std::string_view text);

// Go time.Duration.String: "0s", "1.5s", "250ms", "5m0s", "2h3m4.5s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Keys and tokens in logs: first four + "…" + last four code points; "****"
// when shorter than 9 (nothing would stay hidden).
std::string KeyForLog(std::string_view key);

}  // namespace orvid::base
