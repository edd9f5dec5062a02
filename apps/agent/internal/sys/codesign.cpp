#include "internal/sys/codesign.h"

#include <cstring>

#include "orvid_build_config.h"

namespace orvid::sys {

namespace detail {

std::string HexLower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string HexDecode(std::string_view hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int a = v(hex[i]), b = v(hex[i + 1]);
    if (a < 0 || b < 0) return {};
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

namespace {
uint32_t U32(std::string_view s, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}
uint16_t U16(std::string_view s, size_t off) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + off, 2);
  return v;
}
}  // namespace

base::Status CheckCertificateTable(std::string_view pe) {
  if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') return base::Fail("not a PE file");
  size_t nt = U32(pe, 0x3C);
  if (nt > pe.size() || pe.size() - nt < 24 + 2 || pe.substr(nt, 4) != std::string_view("PE\0\0", 4))
    return base::Fail("not a PE file");
  size_t opt = nt + 24;
  uint16_t magic = U16(pe, opt);
  size_t dirs = opt + (magic == 0x20B ? 112 : 96);
  size_t sec_entry = dirs + 8 * 4;
  if (sec_entry + 8 > pe.size()) return base::Fail("PE headers are truncated");
  uint32_t off = U32(pe, sec_entry), size = U32(pe, sec_entry + 4);
  if (off == 0 && size == 0) return base::Fail("not signed");
  if (off > pe.size() || size > pe.size() - off) return base::Fail("certificate table lies outside the file");
  if (static_cast<size_t>(off) + size != pe.size()) return base::Fail("data follows the certificate table");
  if (size < 8) return base::Fail("certificate table is too small");
  uint32_t len = U32(pe, off);
  if (len != size) return base::Fail("certificate table holds more than one entry");
  // The entry's content is a DER SEQUENCE; its encoded length says where it ends.
  std::string_view der = pe.substr(off + 8, size - 8);
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return base::Fail("certificate table is malformed");
  size_t hdr = 2, body = static_cast<unsigned char>(der[1]);
  if (body & 0x80) {
    size_t n = body & 0x7F;
    if (n == 0 || n > 4 || der.size() < 2 + n) return base::Fail("certificate table is malformed");
    body = 0;
    for (size_t i = 0; i < n; ++i) body = (body << 8) | static_cast<unsigned char>(der[2 + i]);
    hdr += n;
  }
  if (hdr + body > der.size()) return base::Fail("certificate table is truncated");
  std::string_view pad = der.substr(hdr + body);
  if (pad.size() >= 8) return base::Fail("certificate table carries data beyond the signature");
  for (char c : pad)
    if (c != 0) return base::Fail("certificate table carries data beyond the signature");
  return base::Ok();
}

}  // namespace detail

CodeSignPolicy DefaultCodeSignPolicy() {
  CodeSignPolicy p;
  p.root_der = detail::HexDecode(build::kCodeSignRootDerHex);
  p.root_sha256 = build::kCodeSignRootSha256;
  p.leaf_sha256 = build::kCodeSignLeafSha256;
  return p;
}

}  // namespace orvid::sys
