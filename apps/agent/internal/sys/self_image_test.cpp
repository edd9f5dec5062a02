#include "internal/sys/self_image.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvid::sys {
namespace {

// Read-only data of this test program, in a part of its image that is not
// the first page: a wrong offset reads other bytes.
constexpr std::size_t kBlockSize = 200000;
constexpr auto kBlock = [] {
  std::array<unsigned char, kBlockSize> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>((i * 131 + i / 4099) & 0xff);
  return a;
}();

std::string_view Block() { return {reinterpret_cast<const char*>(kBlock.data()), kBlock.size()}; }

struct Read {
  base::Status st;
  std::string bytes;
  std::vector<std::size_t> pieces;
};

Read ReadBack(const void* data, std::size_t size, std::size_t chunk) {
  Read r;
  r.st = ReadOwnImage(data, size, chunk, [&r](std::string_view piece) {
    r.bytes.append(piece);
    r.pieces.push_back(piece.size());
    return base::Ok();
  });
  return r;
}

TEST(SelfImage, LoadedDataComesBackInPieces) {
  const std::string_view block = Block();
  struct Case {
    std::size_t from, size, chunk;
  };
  for (const Case c : {Case{0, kBlockSize, 65536}, Case{12345, 100001, 4096}, Case{kBlockSize - 7, 7, 256 * 1024}}) {
    SCOPED_TRACE(c.from);
    Read r = ReadBack(block.data() + c.from, c.size, c.chunk);
    ASSERT_TRUE(r.st) << r.st.error().text();
    EXPECT_TRUE(r.bytes == block.substr(c.from, c.size));
    EXPECT_EQ(r.pieces.size(), (c.size + c.chunk - 1) / c.chunk);
    for (std::size_t n : r.pieces) EXPECT_LE(n, c.chunk);
  }
}

TEST(SelfImage, DataOutsideTheFileAndFailedReadsAreErrors) {
  // Memory that no file holds.
  std::vector<char> heap(1000, 'h');
  EXPECT_FALSE(ReadBack(heap.data(), heap.size(), 4096).st);
  // A range running past the data's part of the file.
  EXPECT_FALSE(ReadBack(Block().data(), std::size_t{1} << 40, 4096).st);

  // A read that breaks off part-way has handed over only true bytes.
  testing::FailOwnImageReadAfter(100000);
  Read cut = ReadBack(Block().data(), kBlockSize, 65536);
  ASSERT_FALSE(cut.st);
  EXPECT_EQ(cut.bytes.size(), 65536u);
  EXPECT_TRUE(cut.bytes == Block().substr(0, 65536));
  // The fault was for one read only.
  EXPECT_TRUE(ReadBack(Block().data(), kBlockSize, 65536).st);

  // An error from the sink ends the read and comes back.
  int calls = 0;
  auto st = ReadOwnImage(Block().data(), kBlockSize, 65536, [&calls](std::string_view) {
    ++calls;
    return base::Status(base::Fail("stop"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvid::sys
