/*
 * Encodes and decodes base64 in the standard and URL alphabets, with or without padding. The
 * public decoders settle the padding first and pass the bare symbols to DecodeRaw, which accepts
 * just one spelling for each byte string and names the offending position in its errors.
 */
#include "internal/base/base64.h"

#include <fmt/format.h>

namespace orvid::base {
namespace {

constexpr char kStdAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Encoding e) { return e == Base64URL || e == Base64URLRaw; }
bool IsPadded(Base64Encoding e) { return e == Base64Std || e == Base64URL; }

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Blanks, control characters and bytes from 0x7F up are shown in hex, so an error message stays
// plain ASCII.
std::string ByteName(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

// Decodes text without padding; tail groups of 2 or 3 symbols are allowed.
Result<std::string> DecodeRaw(std::string_view text, bool url) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Value(text[i], url);
    if (v < 0) {
      if (text[i] == '=') {
        return Fail(fmt::format("illegal base64 data at input byte {}: misplaced padding", i));
      }
      return Fail(fmt::format("illegal base64 data at input byte {}: unexpected {}", i, ByteName(text[i])));
    }
    // Old bits fall off the top of acc, which does no harm: at most 12 low bits are still needed
    // at this point.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One symbol left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return Fail(fmt::format("illegal base64 data at input byte {}: truncated", text.size() - 1));
  }
  // The leftover bits of a short final group must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(fmt::format("illegal base64 data at input byte {}: non-zero trailing bits", text.size() - 1));
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data, Base64Encoding enc) {
  const char* alpha = IsURL(enc) ? kURLAlpha : kStdAlpha;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A short group is filled with zero bits: "A" gives "QQ", then two "=" if padded.
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (IsPadded(enc)) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Encoding enc) {
  bool url = IsURL(enc);
  if (!IsPadded(enc)) return DecodeRaw(text, url);
  if (text.size() % 4 != 0) {
    return Fail(fmt::format("illegal base64 data at input byte {}: length {} is not a multiple of 4",
                            text.size() - text.size() % 4, text.size()));
  }
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are removed; a third reaches DecodeRaw and fails there as misplaced.
  return DecodeRaw(text.substr(0, text.size() - pad), url);
}

// Padding may be absent, but if present it must be complete: "QQ" and "QQ==" pass, "QQ=" fails at
// byte 2.
Result<std::string> DecodeBase64URLAnyPadding(std::string_view text) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && (body.size() + pad) % 4 != 0) {
    return Fail(fmt::format("illegal base64 data at input byte {}: wrong padding", body.size()));
  }
  return DecodeRaw(body, true);
}

}  // namespace orvid::base
