#include "internal/zip/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/helpers.h"

namespace orvid::zip {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::TempDir;

struct Item {
  std::string name;
  std::string data;
  bool deflate = true;
  std::int64_t size_delta = 0;  // lie about the unpacked size
  std::uint32_t crc_xor = 0;
};

void Put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

std::string Deflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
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

std::string MakeZip(const std::vector<Item>& items) {
  std::string body, central;
  for (const auto& it : items) {
    std::string packed = it.deflate ? Deflate(it.data) : it.data;
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())) ^ it.crc_xor;
    std::uint32_t size = static_cast<std::uint32_t>(static_cast<std::int64_t>(it.data.size()) + it.size_delta);
    std::uint32_t off = static_cast<std::uint32_t>(body.size());
    Put32(body, 0x04034b50);
    Put16(body, 20), Put16(body, 0), Put16(body, it.deflate ? 8 : 0), Put16(body, 0), Put16(body, 0);
    Put32(body, crc), Put32(body, static_cast<std::uint32_t>(packed.size())), Put32(body, size);
    Put16(body, static_cast<std::uint32_t>(it.name.size())), Put16(body, 0);
    body += it.name + packed;
    Put32(central, 0x02014b50);
    Put16(central, 20), Put16(central, 20), Put16(central, 0), Put16(central, it.deflate ? 8 : 0);
    Put16(central, 0), Put16(central, 0);
    Put32(central, crc), Put32(central, static_cast<std::uint32_t>(packed.size())), Put32(central, size);
    Put16(central, static_cast<std::uint32_t>(it.name.size())), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put16(central, 0), Put32(central, 0), Put32(central, off);
    central += it.name;
  }
  std::string out = body + central;
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(items.size())), Put16(out, static_cast<std::uint32_t>(items.size()));
  Put32(out, static_cast<std::uint32_t>(central.size())), Put32(out, static_cast<std::uint32_t>(body.size()));
  Put16(out, 0);
  return out;
}

TEST(Zip, ExtractsStoredAndDeflatedEntriesIntoTheFolder) {
  TempDir dir;
  std::string big(200000, 'r');
  auto a = Archive::Open(MakeZip({{"rustdesk.exe", big}, {"sub/", "", false}, {"sub\\readme.txt", "hi", false}}));
  ASSERT_TRUE(a) << a.error().text();
  auto files = ExtractAll(*a, dir / "out");
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(ReadAll(dir / "out" / "rustdesk.exe"), big);
  EXPECT_EQ(ReadAll(dir / "out" / "sub" / "readme.txt"), "hi");
}

TEST(Zip, RefusesNamesThatLeaveTheFolder) {
  const char* bad[] = {"../evil.exe", "a/../../evil.exe", "..\\evil.exe", "/etc/evil", "\\evil.exe",
                       "C:evil.exe", "C:\\evil.exe", "x.exe:stream", "a//b", "...", "a/. /b", "dir./x",
                       "NUL", "con.txt", "a\tb", ""};
  for (const char* name : bad) {
    EXPECT_FALSE(SafeEntryName(name)) << name;
    TempDir dir;
    auto a = Archive::Open(MakeZip({{"ok.txt", "fine"}, {name, "payload"}}));
    EXPECT_FALSE(a) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "ok.txt"));
  }
  for (const char* name : {"rustdesk.exe", "a/b/c.dll", "dir/", "a..b", ".config/x"}) EXPECT_TRUE(SafeEntryName(name)) << name;
}

TEST(Zip, RefusesDamagedAndOversizedArchives) {
  std::string good = MakeZip({{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
  struct Case {
    const char* what;
    std::string data;
    Limits limits;
  };
  Limits few;
  few.max_entries = 1;
  Limits small;
  small.max_total = 6000;
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), {}},
      {"not a zip", std::string(100, 'x'), {}},
      {"too many entries", good, few},
      {"too large unpacked", good, small},
  };
  for (const auto& c : cases) EXPECT_FALSE(Archive::Open(c.data, c.limits)) << c.what;

  // The directory is intact but an entry's body is not what it claims.
  for (const Item& it : {Item{"crc.bin", "data data", true, 0, 1}, Item{"bomb.bin", std::string(100000, 'z'), true, -50000},
                         Item{"short.bin", "12345", false, 3}}) {
    auto a = Archive::Open(MakeZip({it}));
    ASSERT_TRUE(a) << it.name;
    EXPECT_FALSE(a->Read(a->entries()[0])) << it.name;
    TempDir dir;
    EXPECT_FALSE(ExtractAll(*a, dir / "out")) << it.name;
  }
}

}  // namespace
}  // namespace orvid::zip
