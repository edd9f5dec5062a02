#include "internal/sys/files.h"

#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/sys/crypto.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::TempDir;
using orvid::testing::WriteAll;

size_t Entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Files, AtomicReplaceKeepsOldFileWhenRenameFails) {
  TempDir dir;
  auto target = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old"));
  testing::FailNextRename();
  auto st = WriteFileAtomic(target, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(Entries(dir.path()), 1u) << "temporary file left behind";

  ASSERT_TRUE(WriteFileAtomic(target, "new"));
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(Files, InjectedWriteFailureLeavesTargetAlone) {
  TempDir dir;
  auto target = dir / "state";
  WriteAll(target, "before");
  testing::FailNextWrite();
  EXPECT_FALSE(WriteFileInPlace(target, "after"));
  EXPECT_EQ(ReadAll(target), "before");
  ASSERT_TRUE(WriteFileInPlace(target, "after!"));
  EXPECT_EQ(ReadAll(target), "after!");
  EXPECT_EQ(FileSize(target).value_or(0), 6u);
}

// A full volume lasts until space returns, and says so as the system does.
TEST(Files, FullDiskFailsEveryWriteUntilCleared) {
  TempDir dir;
  auto target = dir / "state";
  WriteAll(target, "before");
  testing::FillDisk(true);
  for (int i = 0; i < 2; ++i) {
    auto st = WriteFileAtomic(target, "after");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::kDiskFull)) << st.error().text();
    EXPECT_FALSE(WriteFileInPlace(target, "after"));
    EXPECT_FALSE(WriteFileNew(dir / "new", "x"));
  }
  EXPECT_EQ(ReadAll(target), "before");
  testing::FillDisk(false);
  ASSERT_TRUE(WriteFileAtomic(target, "after"));
  EXPECT_EQ(ReadAll(target), "after");
}

TEST(Files, InPlaceWriteInPiecesReplacesTheWholeContent) {
  TempDir dir;
  auto target = dir / "setup.exe";
  WriteAll(target, std::string(5000, 'o'));  // longer than what follows: nothing of it may stay
  ASSERT_TRUE(WriteFileInPlaceFrom(target, [](const PieceSink& write) {
    for (const char* piece : {"MZ", "", "-middle-", "end"})
      if (auto st = write(piece); !st) return st;
    return base::Ok();
  }));
  EXPECT_EQ(ReadAll(target), "MZ-middle-end");
  // A failing fill ends the write with its error.
  auto st = WriteFileInPlaceFrom(target, [](const PieceSink& write) {
    (void)write("part");
    return base::Status(base::Fail("source gone"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "source gone");
}

TEST(Files, MissingFilesAreNotFound) {
  TempDir dir;
  auto missing = dir / "nope";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kNotFound)) << r.error().text();
  EXPECT_TRUE(FileSize(missing).error().Is(base::kNotFound));
  EXPECT_TRUE(Remove(missing).error().Is(base::kNotFound));
  EXPECT_FALSE(Exists(missing));
  // Writing into a folder that does not exist fails and creates nothing.
  EXPECT_FALSE(WriteFileAtomic(dir / "no-dir" / "x", "data"));
  EXPECT_FALSE(Exists(dir / "no-dir"));
}

TEST(Files, CappedReadTakesUpToTheCapAndRefusesMore) {
  TempDir dir;
  struct Case {
    size_t size, cap;
    bool ok;
  } cases[] = {{0, 10, true}, {10, 10, true}, {11, 10, false}, {200000, 65536, false}, {200000, 200000, true}};
  for (const Case& c : cases) {
    auto f = dir / "f";
    WriteAll(f, std::string(c.size, 'x'));
    auto r = ReadFileCapped(f, c.cap);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.size << " of " << c.cap;
    if (r) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_TRUE(r.error().Is(base::kTooLarge)) << r.error().text();
    }
  }
  auto missing = ReadFileCapped(dir / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
}

// Large files are read and hashed piece by piece: the pieces must add up to
// the file, whatever its size against the read buffer.
TEST(Files, ChunkedReadAndStreamedHashCoverTheWholeFile) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 123}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    auto f = dir / "setup.bin";
    WriteAll(f, data);
    std::string got;
    size_t largest = 0;
    ASSERT_TRUE(ReadFileChunks(f, [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      got.append(piece);
      return base::Ok();
    }));
    EXPECT_EQ(got, data);
    EXPECT_LE(largest, 65536u);
    auto h = Sha256FileHex(f);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, Sha256Hex(data));
  }
  // A sink's error ends the read and comes back.
  WriteAll(dir / "big", std::string(200000, 'x'));
  int pieces = 0;
  auto st = ReadFileChunks(dir / "big", [&](std::string_view) {
    ++pieces;
    return base::Status(base::Fail("stop"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  EXPECT_EQ(pieces, 1);
  auto missing = Sha256FileHex(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
}

TEST(Files, DirsRenameRemoveAndBinaryData) {
  TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(CreateDirs(deep));
  ASSERT_TRUE(CreateDirs(deep));  // existing is fine
  std::string binary("\0\xff\r\n\x1a", 5);
  ASSERT_TRUE(WriteFileAtomic(deep / "f.bin", binary));
  EXPECT_EQ(ReadFile(deep / "f.bin").value_or(""), binary);

  WriteAll(dir / "other", "other");
  ASSERT_TRUE(Rename(dir / "other", deep / "f.bin"));  // replaces
  EXPECT_EQ(ReadAll(deep / "f.bin"), "other");
  EXPECT_FALSE(Exists(dir / "other"));

  EXPECT_FALSE(Remove(dir / "a"));  // not empty
  ASSERT_TRUE(RemoveAll(dir / "a"));
  EXPECT_FALSE(Exists(dir / "a"));
  ASSERT_TRUE(RemoveAll(dir / "a"));
  // A file in the way of a folder.
  WriteAll(dir / "file", "x");
  EXPECT_FALSE(CreateDirs(dir / "file"));
}

TEST(Files, Utf8Names) {
  TempDir dir;
  auto p = dir.path() / base::U8Path("настройки.json");
  ASSERT_TRUE(WriteFileAtomic(p, "{}"));
  EXPECT_TRUE(Exists(p));
  EXPECT_EQ(ReadFile(p).value_or(""), "{}");
}

// A file handed to a tool is made new: whatever already has its name (a file,
// or on a file system that makes them, a link to another file) is refused
// and left as it was.
TEST(Files, WriteFileNewNeverOpensWhatIsThere) {
  TempDir dir;
  const auto p = dir.path() / "task.xml";
  ASSERT_TRUE(WriteFileNew(p, "<Task/>"));
  EXPECT_EQ(ReadAll(p), "<Task/>");
  EXPECT_FALSE(WriteFileNew(p, "other"));
  EXPECT_EQ(ReadAll(p), "<Task/>");
  WriteAll(dir.path() / "victim.ini", "keep");
  std::error_code ec;
  std::filesystem::create_symlink(dir.path() / "victim.ini", dir.path() / "link.xml", ec);
  if (!ec) {
    EXPECT_FALSE(WriteFileNew(dir.path() / "link.xml", "other"));
    EXPECT_EQ(ReadAll(dir.path() / "victim.ini"), "keep");
  }
}

}  // namespace
}  // namespace orvid::sys
