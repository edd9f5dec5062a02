#include "internal/sys/file_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace orvid::sys {
namespace {

// A VS_VERSIONINFO block of file version 1.4.2.7: its head, its key, then the record.
std::string VersionBlock() {
  FixedFileInfo info{kFixedFileInfoSignature};
  info.file_version_ms = (1u << 16) | 4;
  info.file_version_ls = (2u << 16) | 7;
  std::string head("\x00\x00\x34\x00\x00\x00", 6);
  head.append(std::string("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0\0", 32));
  head.append(2, '\0');
  return head + EncodeFixedFileInfo(info);
}

// The record's four signature bytes also stand elsewhere in a program (a
// constant in its code): only the block's own record gives the version.
TEST(FileVersion, TheVersionComesFromTheVersionBlockOnly) {
  std::string stray = EncodeFixedFileInfo(FixedFileInfo{kFixedFileInfoSignature});
  std::memcpy(&stray[8], "\x07\x03\xC7\x03", 4);  // 967.0.x.x, as a stray match read
  std::string file(64, 'x');
  file += stray;
  file.append(12, 'y');
  file += VersionBlock();
  ASSERT_EQ(file.find(VersionBlock()) % 4, 0u);
  EXPECT_EQ(FixedFileInfoVersion(file), "1.4.2.7");
  EXPECT_EQ(FixedFileInfoVersion(std::string(64, 'x') + stray), "");
}

}  // namespace
}  // namespace orvid::sys
