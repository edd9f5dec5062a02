/*
 * Reads a ZIP archive held whole in memory and unpacks it to disk. Open finds the end record from
 * the back, walks the central directory and returns an archive only when every entry passed the
 * checks on name, method, size and offset. Read then takes sizes and CRC from that directory entry
 * and uses the local header only to find where the data starts. ExtractAll works out every target
 * path before it writes, then reads and writes entry by entry, so a damaged body stops it with the
 * earlier files already in place.
 */
#include "internal/zip/zip.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/codepage.h"
#include "internal/sys/files.h"

namespace orvid::zip {

namespace {

constexpr std::uint32_t kEOCD = 0x06054b50;
constexpr std::uint32_t kCentral = 0x02014b50;
constexpr std::uint32_t kLocal = 0x04034b50;

// Little-endian: the bytes "PK\x01\x02" give 0x02014b50. The cast keeps bytes from 0x80 up from
// being sign-extended. There is no bounds check, so the caller must know that off + 4 bytes exist.
std::uint32_t U32(std::string_view s, size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}
std::uint16_t U16(std::string_view s, size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[off]) | (static_cast<unsigned char>(s[off + 1]) << 8));
}

// The Info-ZIP Unicode path field: version 1, the CRC-32 of the header's own
// name bytes (so a tool that renamed the entry without updating the field is
// not believed), then the name in UTF-8.
std::optional<std::string> UnicodePathField(std::string_view extra, std::string_view raw) {
  size_t p = 0;
  while (p + 4 <= extra.size()) {
    // Each record is a two-byte id, a two-byte length and then that many bytes; the length does
    // not count these four.
    const std::uint16_t id = U16(extra, p), len = U16(extra, p + 2);
    if (p + 4 + len > extra.size()) return std::nullopt;
    // The length must cover the version byte and the four CRC bytes, or len - 5 below would wrap
    // around. The name therefore starts at 4 + 1 + 4 = 9 bytes into the record.
    if (id == 0x7075 && len >= 5 && static_cast<unsigned char>(extra[p + 4]) == 1) {
      const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(raw.data()),
                              static_cast<uInt>(raw.size()));
      if (U32(extra, p + 5) == crc) return std::string(extra.substr(p + 9, len - 5));
    }
    p += 4 + len;
  }
  return std::nullopt;
}

bool HasNonASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// An entry name as UTF-8: UTF-8 when the entry says so (flag bit 11 or the
// Unicode path field); otherwise the OEM code page, which is what Windows'
// own archiver writes. Tools that write UTF-8 without saying so (Info-ZIP's
// zip under a UTF-8 locale) give names that are valid UTF-8, which names in
// the Cyrillic OEM page practically never are.
std::optional<std::string> DecodeName(std::string_view raw, std::uint16_t flags, std::string_view extra) {
  if (flags & 0x0800) {
    if (!base::ValidUtf8(raw)) return std::nullopt;
    return std::string(raw);
  }
  // A Unicode field that is not valid UTF-8 is passed over, whereas a name flagged as UTF-8 makes
  // the archive fail.
  if (auto u = UnicodePathField(extra, raw); u && base::ValidUtf8(*u)) return u;
  if (!HasNonASCII(raw) || base::ValidUtf8(raw)) return std::string(raw);
  return sys::OEMToUTF8(raw);
}

// Windows reserves these names with an extension too, so only the part before the first dot is
// compared, in lower case: "con.txt" and "COM1.log" match, "console" does not.
bool IsDevice(std::string_view comp) {
  std::string base = base::ToLower(std::string(comp.substr(0, comp.find('.'))));
  static const char* names[] = {"con", "prn", "aux", "nul"};
  for (auto n : names)
    if (base == n) return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool SafeEntryName(std::string_view name) {
  // The limit counts UTF-8 bytes, not characters. The empty check has to come before name[0] is
  // read.
  if (name.empty() || name.size() > 1024) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      return false;
  }
  size_t start = 0;
  // Splits at both kinds of slash. "sub/" gives "sub" and then an empty last component with start
  // at 4, which is allowed; in "a//b" the empty component is not the last, so the name is refused.
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    std::string_view comp = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (comp.empty()) {
      if (!last || start == 0) return false;  // "a//b" or empty; a trailing '/' marks a folder
    } else {
      // "..", "...", ". ": Windows trims trailing dots and blanks, so these name a parent or nothing.
      if (comp.find_first_not_of(". ") == std::string_view::npos) return false;
      if (comp.back() == '.' || comp.back() == ' ') return false;
      if (IsDevice(comp)) return false;
    }
    if (last) break;
    start = end + 1;
  }
  return true;
}

base::Result<Archive> Archive::OpenFile(const std::filesystem::path& file, const Limits& limits) {
  // The size is checked before the read so that an oversized file is not loaded; Open checks the
  // bytes actually read again.
  auto size = sys::FileSize(file);
  if (!size) return base::FailWrap("zip", size.error());
  if (*size > limits.max_archive) return base::Fail("zip: archive is larger than allowed");
  auto data = sys::ReadFile(file);
  if (!data) return base::FailWrap("zip", data.error());
  return Open(std::move(*data), limits);
}

base::Result<Archive> Archive::Open(std::string data, const Limits& limits) {
  if (data.size() > limits.max_archive) return base::Fail("zip: archive is larger than allowed");
  std::string_view d(data);
  // 22 bytes is the end record without its comment. The subtractions below rely on this minimum.
  if (d.size() < 22) return base::Fail("zip: not a ZIP archive (too short or truncated)");
  // The end record sits in the last 22 + 65535 bytes (its comment may follow it).
  size_t lo = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
  size_t eocd = std::string_view::npos;
  // The first offset tried is size - 22, because the test decrements i before the body runs. A
  // signature counts only if its comment length ends exactly at the end of the data, which keeps a
  // chance match inside a comment from being taken for the record.
  for (size_t i = d.size() - 22 + 1; i-- > lo;) {
    if (U32(d, i) == kEOCD && i + 22 + U16(d, i + 20) == d.size()) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return base::Fail("zip: no central directory (not a ZIP archive or truncated)");
  std::uint16_t count = U16(d, eocd + 10);
  std::uint32_t cd_size = U32(d, eocd + 12), cd_off = U32(d, eocd + 16);
  // All ones in these fields means that the real value is kept in a ZIP64 record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) return base::Fail("zip: ZIP64 archives are not supported");
  if (U16(d, eocd + 4) != 0 || U16(d, eocd + 6) != 0 || U16(d, eocd + 8) != count)
    return base::Fail("zip: multi-part archives are not supported");
  if (count > limits.max_entries) return base::Fail("zip: too many entries (" + std::to_string(count) + ")");
  // Comparing cd_off first keeps eocd - cd_off from wrapping. From here on the directory ends at
  // or before the end record, so the checks against cd_off + cd_size also keep reads inside the
  // data.
  if (cd_off > eocd || cd_size > eocd - cd_off) return base::Fail("zip: central directory lies outside the archive");

  Archive a;
  a.limits_ = limits;
  std::uint64_t total = 0;
  size_t p = cd_off;
  for (std::uint16_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a directory record; its presence is checked before the
    // signature is read.
    if (p + 46 > cd_off + cd_size || U32(d, p) != kCentral) return base::Fail("zip: central directory is damaged");
    Entry e;
    e.flags = U16(d, p + 8);
    e.method = U16(d, p + 10);
    e.crc = U32(d, p + 16);
    e.compressed = U32(d, p + 20);
    e.size = U32(d, p + 24);
    size_t nlen = U16(d, p + 28), xlen = U16(d, p + 30), clen = U16(d, p + 32);
    e.local_offset = U32(d, p + 42);
    // The variable parts must fit before the name and extra field are cut out.
    if (p + 46 + nlen + xlen + clen > cd_off + cd_size) return base::Fail("zip: central directory is damaged");
    auto name = DecodeName(d.substr(p + 46, nlen), e.flags, d.substr(p + 46 + nlen, xlen));
    if (!name) return base::Fail("zip: entry name is not valid UTF-8");
    e.name = std::move(*name);
    p += 46 + nlen + xlen + clen;
    if (e.size == 0xFFFFFFFF || e.compressed == 0xFFFFFFFF || e.local_offset == 0xFFFFFFFF)
      return base::Fail("zip: ZIP64 entries are not supported");
    e.dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    if (!SafeEntryName(e.name)) return base::Fail("zip: unsafe entry name " + base::Quote(e.name));
    if (e.flags & 1) return base::Fail("zip: encrypted entry " + base::Quote(e.name));
    if (e.method != 0 && e.method != 8)
      return base::Fail("zip: entry " + base::Quote(e.name) + " uses unsupported method " + std::to_string(e.method));
    if (e.size > limits.max_entry) return base::Fail("zip: entry " + base::Quote(e.name) + " is larger than allowed");
    // Declared sizes are summed here and Read refuses data that does not match them, so the limit
    // holds for the unpacked bytes too. Fewer than 65535 entries below 4 GiB each cannot overflow
    // 64 bits.
    total += e.size;
    if (total > limits.max_total) return base::Fail("zip: unpacked size is larger than allowed");
    if (e.local_offset >= cd_off) return base::Fail("zip: entry " + base::Quote(e.name) + " lies outside the archive");
    a.entries_.push_back(std::move(e));
  }
  // The view d points into data, so the move has to wait until the walk is done.
  a.data_ = std::move(data);
  return a;
}

base::Result<std::string> Archive::Read(const Entry& e) const {
  std::string_view d(data_);
  const std::string what = "zip: entry " + base::Quote(e.name);
  size_t lo = e.local_offset;
  if (lo + 30 > d.size() || U32(d, lo) != kLocal) return base::Fail(what + ": local header is damaged");
  // The local header has its own name and extra lengths, which may differ from those in the
  // directory, so the data start must be computed from them.
  size_t start = lo + 30 + U16(d, lo + 26) + U16(d, lo + 28);
  // Testing start first keeps the subtraction from wrapping.
  if (start > d.size() || e.compressed > d.size() - start) return base::Fail(what + ": data is truncated");
  std::string_view raw = d.substr(start, e.compressed);
  std::string out;
  if (e.method == 0) {
    if (e.compressed != e.size) return base::Fail(what + ": stored sizes differ");
    out.assign(raw);
  } else {
    out.resize(e.size);
    z_stream z{};
    // Negative window bits select raw deflate, as ZIP stores it, without a zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Fail(what + ": inflate init failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    // One byte more than declared would be a lie about the size (a bomb): refuse.
    unsigned char probe = 0;
    // With the output full and input left, either only the end marker remains or there is more
    // data. For an entry that declares 5 bytes but holds 6, the sixth lands in probe and the entry
    // is refused; if only the marker is left, probe stays unused and the stream ends normally.
    if (rc == Z_BUF_ERROR && z.avail_out == 0 && z.avail_in > 0) {
      z.next_out = &probe;
      z.avail_out = 1;
      rc = inflate(&z, Z_FINISH);
      if (z.avail_out == 0) rc = Z_DATA_ERROR;
    }
    uLong produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != e.size) return base::Fail(what + ": data is damaged or its size is wrong");
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t off = 0;
  while (off < out.size()) {
    // zlib takes the length as uInt, so the CRC is fed in blocks of at most 1 GiB. For an empty
    // entry the loop does not run and the CRC stays 0.
    uInt n = static_cast<uInt>(std::min<size_t>(out.size() - off, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + off), n);
    off += n;
  }
  if (crc != e.crc) return base::Fail(what + ": CRC mismatch");
  return out;
}

base::Result<std::vector<std::filesystem::path>> ExtractAll(const Archive& a, const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  const fs::path root = dest.lexically_normal();
  // Compares paths as text only, so dest need not exist yet. With root "out", "out/sub/a" becomes
  // "sub/a" and passes, while "evil" becomes "../evil" and is refused.
  auto inside = [&](const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(root);
    return !rel.empty() && !rel.is_absolute() && *rel.begin() != ".." && !rel.has_root_name();
  };
  // Holds pointers into the archive's entries, so the archive must stay alive and unchanged until
  // the loop below ends.
  std::vector<std::pair<const Entry*, fs::path>> plan;
  for (const auto& e : a.entries()) {
    std::string rel = e.name;
    // Without this, "sub\readme.txt" would be a single file name on POSIX instead of a file in a
    // folder.
    for (char& c : rel)
      if (c == '\\') c = '/';
    fs::path target = (root / base::U8Path(rel)).lexically_normal();
    if (!SafeEntryName(e.name) || !inside(target))
      return base::Fail("zip: entry " + base::Quote(e.name) + " would land outside " + base::PathU8(dest));
    plan.emplace_back(&e, target);
  }
  if (auto st = sys::CreateDirs(root); !st) return base::FailWrap("zip", st.error());
  std::vector<fs::path> written;
  for (auto& [e, target] : plan) {
    if (e->dir) {
      if (auto st = sys::CreateDirs(target); !st) return base::FailWrap("zip", st.error());
      continue;
    }
    auto bytes = a.Read(*e);
    if (!bytes) return base::Fail(bytes.error());
    // An archive need not list a folder before its files, or at all.
    if (auto st = sys::CreateDirs(target.parent_path()); !st) return base::FailWrap("zip", st.error());
    // Every file gets mode 0755, since the archive's own file attributes are not read.
    if (auto st = sys::WriteFileAtomic(target, *bytes, 0755); !st) return base::FailWrap("zip", st.error());
    written.push_back(target);
  }
  return written;
}

}  // namespace orvid::zip
