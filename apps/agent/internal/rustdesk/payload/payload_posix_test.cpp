#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "internal/rustdesk/payload/payload.h"
#include "internal/sys/crypto.h"
#include "testing/helpers.h"

namespace orvid::rustdesk::payload {
namespace {

// Pages of [begin, end) mapped into this process (the kernel's page map).
std::optional<std::size_t> PresentPages(std::uintptr_t begin, std::uintptr_t end) {
  const long page = ::sysconf(_SC_PAGESIZE);
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t present = 0;
  for (std::uintptr_t p = begin; p < end; p += page) {
    std::uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(p / page * sizeof entry)) != sizeof entry) {
      ::close(fd);
      return std::nullopt;
    }
    if (entry >> 63) ++present;
  }
  ::close(fd);
  return present;
}

TEST(PayloadImage, CopyAndHashLeaveTheLoadedBlockOutOfMemory) {
  if (!Available()) GTEST_SKIP() << "this test program carries no setup";
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(Bytes().data());
  const std::uintptr_t begin = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + Bytes().size()) / page * page;
  // The block's pages are read-only file contents: dropping them only means
  // they are read in again when touched.
  ASSERT_EQ(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED), 0);
  // A touch next to the block maps the rest of the large page-cache folio it
  // lies in (fault-around), up to the edge of its page table: only the whole
  // 2 MiB tables within the block are counted.
  constexpr std::uintptr_t kTable = std::uintptr_t{2} << 20;
  const std::uintptr_t lo = (begin + kTable - 1) / kTable * kTable, hi = end / kTable * kTable;
  ASSERT_LT(lo, hi) << "the carried setup (" << Bytes().size() << " bytes) spans no whole page table: past 4 MiB it always would";
  auto before = PresentPages(lo, hi);
  if (!before) GTEST_SKIP() << "no page map here";
  ASSERT_EQ(*before, 0u);

  orvid::testing::TempDir dir;
  ASSERT_TRUE(WriteSetup(dir / "setup.exe"));
  EXPECT_EQ(Sha256Hex().size(), 64u);
  EXPECT_EQ(PresentPages(lo, hi).value_or(1), 0u);

  // What reading the block through the image does instead.
  (void)sys::Sha256Hex(Bytes());
  EXPECT_EQ(PresentPages(lo, hi).value_or(0), (hi - lo) / page);
}

}  // namespace
}  // namespace orvid::rustdesk::payload
