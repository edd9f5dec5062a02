/*
 * Splits DER bytes into tag, length and value without copying: each Tlv holds views into the
 * caller's buffer, which must outlive it. Next does the bounds checking and advances the input;
 * Expect and Children are built on it, and ParseTime interprets the body of an element already
 * read.
 */
#include "internal/sys/der.h"

#include "internal/base/rfc3339.h"

namespace orvid::sys::der {

bool Next(std::string_view& in, Tlv& out) {
  if (in.size() < 2) return false;
  unsigned char tag = static_cast<unsigned char>(in[0]);
  // Low five bits all set mean the tag number continues in further bytes, which the one-byte tag
  // field cannot hold.
  if ((tag & 0x1F) == 0x1F) return false;
  size_t len = static_cast<unsigned char>(in[1]), hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    // Big-endian length: for 30 82 01 0A, n is 2, len becomes 0x010A = 266 and hdr becomes 4.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    hdr += n;
  }
  // hdr is at most in.size() here, so the subtraction cannot wrap, whereas hdr + len might on a
  // 32-bit size_t.
  if (len > in.size() - hdr) return false;
  out.tag = tag;
  out.all = in.substr(0, hdr + len);
  out.body = in.substr(hdr, len);
  in.remove_prefix(hdr + len);
  return true;
}

// On a tag mismatch the element has already been taken off `in`, so a caller trying alternatives
// must keep a copy.
bool Expect(std::string_view& in, unsigned char tag, Tlv& out) { return Next(in, out) && out.tag == tag; }

std::vector<Tlv> Children(std::string_view body) {
  std::vector<Tlv> out;
  Tlv t;
  while (!body.empty()) {
    // One malformed child discards the whole list, giving the same empty result as an empty body.
    if (!Next(body, t)) return {};
    out.push_back(t);
  }
  return out;
}

std::optional<std::int64_t> ParseTime(const Tlv& t) {
  std::string_view s = t.body;
  auto num = [&](size_t off, size_t n) -> int {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[off + i];
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  int year = 0;
  size_t p = 0;
  if (t.tag == 0x17 && s.size() >= 13) {
    year = num(0, 2);
    if (year < 0) return std::nullopt;
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    p = 2;
  } else if (t.tag == 0x18 && s.size() >= 15) {
    year = num(0, 4);
    p = 4;
  } else {
    return std::nullopt;
  }
  int mo = num(p, 2), d = num(p + 2, 2), h = num(p + 4, 2), mi = num(p + 6, 2), sec = num(p + 8, 2);
  if (year < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
      sec > 60 || s.back() != 'Z')
    return std::nullopt;
  return base::DaysFromCivil(year, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

}  // namespace orvid::sys::der
