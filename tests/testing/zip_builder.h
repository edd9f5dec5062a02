/*
 * Lays out an archive byte by byte, so that a test can make its headers disagree with its
 * contents. MakeZip walks the items once and grows two strings together: the local headers with
 * their data, and the central directory that points back at them. It then joins the two and
 * appends the end record. StoredZip feeds it name and data pairs with compression off.
 */
#pragma once
// ZIP archives built in memory for tests, including deliberately broken ones.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvid::testing {

struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = true;
  // Added to the real size in both headers: 10 bytes of data with a delta of -3 are declared as 7.
  std::int64_t size_delta = 0;  // lie about the unpacked size
  // Zero leaves the checksum right; any other value flips bits and makes it wrong.
  std::uint32_t crc_xor = 0;
};

namespace zipdetail {
// ZIP numbers are little-endian: 0x1234 is written as 34 12. Bits above the low 16 are dropped.
inline void Put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}
inline std::string Deflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
  // what ZIP entries hold.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With deflateBound bytes of room, a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace zipdetail

inline std::string MakeZip(const std::vector<ZipItem>& items) {
  using zipdetail::Put16;
  using zipdetail::Put32;
  std::string body, central;
  for (const auto& it : items) {
    std::string packed = it.deflate ? zipdetail::Deflate(it.data) : it.data;
    std::uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())) ^ it.crc_xor;
    std::uint32_t size = static_cast<std::uint32_t>(static_cast<std::int64_t>(it.data.size()) + it.size_delta);
    // Must be taken before this item's header is appended. After a first item with a 1-byte name
    // and 5 stored bytes, the second starts at 30 + 1 + 5 = 36.
    std::uint32_t off = static_cast<std::uint32_t>(body.size());
    Put32(body, 0x04034b50);
    Put16(body, 20), Put16(body, 0), Put16(body, it.deflate ? 8 : 0), Put16(body, 0), Put16(body, 0);
    // The packed size stays true even when size_delta falsifies the unpacked one, so readers can
    // still find the end of the data.
    Put32(body, crc), Put32(body, static_cast<std::uint32_t>(packed.size())), Put32(body, size);
    Put16(body, static_cast<std::uint32_t>(it.name.size())), Put16(body, 0);
    body += it.name + packed;
    Put32(central, 0x02014b50);
    Put16(central, 20), Put16(central, 20), Put16(central, 0), Put16(central, it.deflate ? 8 : 0);
    Put16(central, 0), Put16(central, 0);
    // The same checksum and sizes as in the local header, so a falsified item is consistently
    // wrong in both places.
    Put32(central, crc), Put32(central, static_cast<std::uint32_t>(packed.size())), Put32(central, size);
    Put16(central, static_cast<std::uint32_t>(it.name.size())), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put16(central, 0), Put32(central, 0), Put32(central, off);
    central += it.name;
  }
  std::string out = body + central;
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(items.size())), Put16(out, static_cast<std::uint32_t>(items.size()));
  // The central directory starts right after the bodies, so body.size() is its offset. An empty
  // item list yields just this 22-byte end record.
  Put32(out, static_cast<std::uint32_t>(central.size())), Put32(out, static_cast<std::uint32_t>(body.size()));
  Put16(out, 0);
  return out;
}

// Stored (uncompressed) entries, as a release archive may carry them.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<ZipItem> all;
  for (const auto& [name, data] : items) all.push_back({name, data, false});
  return MakeZip(all);
}

}  // namespace orvid::testing
