#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

namespace fs = std::filesystem;

// The mount-point layout of a reparse buffer (the SDK keeps it in the DDK).
struct MountPointBuffer {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  WCHAR path[1];
};

// A junction at link pointing to target, as mklink /J makes it; the error
// text when the file system refuses.
std::string MakeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return "CreateDirectory: " + std::to_string(GetLastError());
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open: " + std::to_string(GetLastError());
  const std::wstring sub = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  const WORD subBytes = static_cast<WORD>(sub.size() * sizeof(WCHAR));
  const WORD printBytes = static_cast<WORD>(print.size() * sizeof(WCHAR));
  const size_t pathBytes = subBytes + sizeof(WCHAR) + printBytes + sizeof(WCHAR);
  std::vector<std::byte> buf(offsetof(MountPointBuffer, path) + pathBytes);
  auto* r = reinterpret_cast<MountPointBuffer*>(buf.data());
  r->tag = IO_REPARSE_TAG_MOUNT_POINT;
  r->dataLength = static_cast<WORD>(buf.size() - 8);
  r->substituteOffset = 0;
  r->substituteLength = subBytes;
  r->printOffset = static_cast<WORD>(subBytes + sizeof(WCHAR));
  r->printLength = printBytes;
  std::memcpy(r->path, sub.c_str(), subBytes + sizeof(WCHAR));
  std::memcpy(reinterpret_cast<std::byte*>(r->path) + r->printOffset, print.c_str(), printBytes + sizeof(WCHAR));
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &got, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    RemoveDirectoryW(link.c_str());
    return "FSCTL_SET_REPARSE_POINT: " + std::to_string(err);
  }
  return "";
}

void Touch(const fs::path& p) { std::ofstream(p) << "keep"; }

// The kit folder holds a junction and a directory link into a folder of the
// user's; deleting the kit folder drops the links and leaves what they point
// to alone.
TEST(RemoveAllNoFollow, DropsLinksNotTheirTargets) {
  orvid::testing::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const fs::path kit = tmp.path() / "kit";
  fs::create_directories(outside / "deep");
  Touch(outside / "precious.txt");
  Touch(outside / "deep" / "more.txt");
  fs::create_directories(kit / "extract");
  Touch(kit / "extract" / "setup.exe");

  const std::string junction = MakeJunction(kit / "extract" / "junction", outside);
  // Wine 8 refuses to set reparse points (ERROR_NOT_SUPPORTED) and its
  // CreateSymbolicLink makes nothing: only Windows can run this test.
  if (junction == "FSCTL_SET_REPARSE_POINT: " + std::to_string(ERROR_NOT_SUPPORTED))
    GTEST_SKIP() << "the file system makes no junctions";
  ASSERT_EQ(junction, "");
  ASSERT_TRUE(fs::exists(kit / "extract" / "junction" / "precious.txt")) << "the junction does not lead outside";
  const bool dirLink =
      CreateSymbolicLinkW((kit / "dirlink").c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
      GetFileAttributesW((kit / "dirlink").c_str()) != INVALID_FILE_ATTRIBUTES;

  ASSERT_TRUE(RemoveAllNoFollow(kit));
  EXPECT_FALSE(fs::exists(kit));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "more.txt"));
  if (!dirLink) std::printf("note: no directory symbolic link here; only the junction was tried\n");

  // A missing folder is no error.
  EXPECT_TRUE(RemoveAllNoFollow(kit));
}

}  // namespace
}  // namespace orvid::sys
