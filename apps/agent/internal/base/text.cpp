/*
 * Walks UTF-8 text one code point at a time through DecodeAt, which gives size 1 for a malformed
 * byte so that loops still advance and can keep or escape that byte. The trim functions return
 * views into the caller's text, valid only while that text lives; case mapping, splitting, quoting
 * and the rest build new strings. Case-insensitive comparison lowers both sides first and then
 * compares bytes. Durations are written last character first and reversed at the end.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <cstdint>

namespace orvid::base {
namespace {

// Lies above 0x10FFFF, the highest code point, so no decoded value can equal it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one code point at s[i]; invalid sequences give kBad with size 1.
char32_t DecodeAt(std::string_view s, size_t i, size_t* size) {
  // Does no bounds check: callers must pass i < s.size(), and the length test below has to come
  // before b(1) is read.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *size = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong ASCII, and those above 0xF4 would pass
  // 0x10FFFF, so both groups end in kBad.
  if (c >= 0xC2 && c <= 0xDF) {
    // r starts with the payload bits of the lead byte, and min is the smallest value that needs n
    // bytes. For "П" (D0 9F), r is 0x10, and the loop makes it (0x10 << 6) | 0x1F = 0x41F.
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + n > s.size()) return kBad;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms and surrogates. E0 80 80 has a valid shape but decodes to 0, below its
  // min of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  *size = n;
  return r;
}

// Expects a real code point. kBad would land in the four-byte branch and write garbage, so callers
// must handle it first.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Paired Cyrillic letters of the extended block where upper is even, lower odd.
bool InPairedCyrillic(char32_t r) {
  // 0x4C0 to 0x4CF is left out because pairs there have the odd value as upper case, which the
  // parity tests below would map the wrong way. Those letters pass through unchanged.
  return (r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F);
}

char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  // These capitals sit 0x50 below their small letters: Ё 0x401 becomes ё 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (InPairedCyrillic(r) && r % 2 == 0) return r + 1;
  return r;
}

char32_t UpperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if (InPairedCyrillic(r) && r % 2 == 1) return r - 1;
  return r;
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeAt(s, i, &n);
    if (r == kBad) {
      // The raw byte is copied without calling f, so malformed input survives the mapping byte for
      // byte.
      out += s[i];
    } else {
      AppendUtf8(out, f(r));
    }
    i += n;
  }
  return out;
}

bool InCutset(char32_t r, std::string_view cutset) {
  for (size_t i = 0; i < cutset.size();) {
    size_t n;
    char32_t c = DecodeAt(cutset, i, &n);
    // TrimLeft and TrimRight turn a malformed byte of the text into U+FFFD too, so a malformed
    // byte in cutset matches any malformed byte in the text, not just an equal one.
    if (c == kBad) c = 0xFFFD;
    if (c == r) return true;
    i += n;
  }
  return false;
}

// Start of the code point that ends at s[end-1]; invalid trailing bytes count singly.
size_t LastRuneStart(std::string_view s, size_t end, char32_t* r) {
  // Tries starts one to four bytes back and accepts one only if its sequence ends exactly at end.
  // DecodeAt sees all of s, so without n == back it could take in bytes already trimmed off. For
  // "Ж" (D0 96), back = 1 finds a lone 96 and fails, and back = 2 matches. end must be above 0.
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    size_t n;
    char32_t c = DecodeAt(s, end - back, &n);
    if (c != kBad && n == back) {
      *r = c;
      return end - back;
    }
  }
  *r = kBad;
  return end - 1;
}

template <class Pred>
std::string_view TrimLeftFunc(std::string_view s, Pred p) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeAt(s, i, &n);
    if (!p(r)) break;
    i += n;
  }
  return s.substr(i);
}

template <class Pred>
std::string_view TrimRightFunc(std::string_view s, Pred p) {
  size_t end = s.size();
  while (end > 0) {
    char32_t r;
    size_t start = LastRuneStart(s, end, &r);
    if (!p(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  // The plain space is the only blank shown as itself; the others would look the same in a log, so
  // Quote escapes them.
  if (r != ' ' && IsSpaceRune(r)) return false;
  switch (r) {
    case 0xAD: case 0x61C: case 0x180E: case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // True for the last two code points of each plane, such as 0xFFFE, 0xFFFF and 0x1FFFE, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private planes
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Takes the highest digit first and keeps leading zeros: 0xA0 with 4 digits gives 00a0.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char32_t r) { return r != kBad && IsSpaceRune(r); };
  return TrimRightFunc(TrimLeftFunc(s, sp), sp);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  return TrimLeftFunc(s, [&](char32_t r) { return InCutset(r == kBad ? 0xFFFD : r, cutset); });
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  return TrimRightFunc(s, [&](char32_t r) { return InCutset(r == kBad ? 0xFFFD : r, cutset); });
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }
char32_t FoldRune(char32_t r) { return LowerRune(r); }

// Folding keeps every byte length (ASCII and Cyrillic map within their widths),
// so comparing lowered texts byte-wise is exact.
bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && ToLower(a) == ToLower(b); }
bool ContainsFold(std::string_view s, std::string_view sub) { return Contains(ToLower(s), ToLower(sub)); }
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  // The cut counts bytes and may split a code point of s. The torn bytes then pass through folding
  // unchanged and cannot equal a whole letter of prefix.
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}
bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Without a separator each code point, or malformed byte, becomes a part. Empty s gives no parts
  // here, whereas with a separator it gives one empty part.
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      size_t len;
      DecodeAt(s, i, &len);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  // Stops one part short of n to leave room for the rest, which is added even when empty: "a,"
  // gives "a" and "". With n = 1 nothing is cut.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at start again and again without moving on, so the loop below
  // would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  // The search resumes after the match in s, so text inserted from to is never searched itself.
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Start of the field being read; npos means the scan is between fields.
  size_t field = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeAt(s, i, &n);
    bool space = r != kBad && IsSpaceRune(r);
    if (space && field != std::string_view::npos) {
      out.emplace_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (!space && field == std::string_view::npos) {
      field = i;
    }
    i += n;
  }
  // A field that runs to the end of the text has no blank after it to close it.
  if (field != std::string_view::npos) out.emplace_back(s.substr(field));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeAt(s, i, &n);
    if (r == kBad) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Advances before the switch because its cases use continue, which goes straight to the next
    // code point.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (Printable(r)) {
      AppendUtf8(out, r);
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v's low prec digits as a fraction into the front of out (built in
// reverse), dropping trailing zeros; returns v without those digits.
uint64_t FracReversed(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays true from the first non-zero digit on, so only trailing zeros are dropped. For v =
    // 1500 and prec = 3 the two zeros are skipped, "5" and "." are written, and 1 is returned.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void IntReversed(std::string& rev, uint64_t v) {
  // Runs at least once so that zero is written as "0", as in the seconds of "5m0s".
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart; here
  // it correctly becomes 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built back to front
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    rev += 's';
    if (u < 1'000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    // For 250 ms, rev already holds "sm". All six fraction digits are zero, so no point is added,
    // and IntReversed appends "052", giving "250ms" once reversed.
    u = FracReversed(rev, u, prec);
    IntReversed(rev, u);
  } else {
    rev += 's';
    u = FracReversed(rev, u, 9);
    // For 90 s, u is now 90: "03" is added after "s", then "m" and "1", which reversed reads
    // "1m30s".
    IntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntReversed(rev, u % 60);
      u /= 60;
      // Hours are the largest unit and are not reduced to days. Minutes are already written by
      // now, even when zero.
      if (u > 0) {
        rev += 'h';
        IntReversed(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string KeyForLog(std::string_view key) {
  // Views into key, one for each code point, so the cuts below cannot split a letter.
  std::vector<std::string_view> runes;
  for (size_t i = 0; i < key.size();) {
    size_t n;
    DecodeAt(key, i, &n);
    runes.push_back(key.substr(i, n));
    i += n;
  }
  // At nine code points one is hidden; at eight the two shown ends would cover the whole key.
  if (runes.size() < 9) return "****";
  std::string out;
  for (size_t i = 0; i < 4; ++i) out += runes[i];
  out += "\u2026";
  for (size_t i = runes.size() - 4; i < runes.size(); ++i) out += runes[i];
  return out;
}

std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough: the escaped characters are ASCII, and bytes of longer UTF-8
  // sequences are all 0x80 or above. An apostrophe is left as it is, so attribute values must
  // stand in double quotes.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvid::base
