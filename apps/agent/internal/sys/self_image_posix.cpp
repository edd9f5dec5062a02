#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/sys/posix_error.h"
#include "internal/sys/self_image.h"

namespace orvid::sys {
namespace {

struct SegmentFind {
  std::uintptr_t begin = 0;
  std::size_t size = 0;
  bool first = true;
  bool found = false;
  std::uint64_t offset = 0;
};

// Only the first object listed, the main program: its file is /proc/self/exe.
int FindInMainProgram(dl_phdr_info* info, size_t, void* arg) {
  auto* f = static_cast<SegmentFind*>(arg);
  if (!f->first) return 1;
  f->first = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Within the part of the segment that comes from the file (not its zero fill).
    if (f->begin < start || f->begin - start > ph.p_filesz || f->size > ph.p_filesz - (f->begin - start)) continue;
    f->found = true;
    f->offset = ph.p_offset + (f->begin - start);
    return 1;
  }
  return 1;
}

}  // namespace

namespace detail {

base::Result<std::uint64_t> OwnImageOffset(const void* data, std::size_t size) {
  SegmentFind f;
  f.begin = reinterpret_cast<std::uintptr_t>(data);
  f.size = size;
  dl_iterate_phdr(FindInMainProgram, &f);
  if (!f.found) return base::Fail("read own executable: the data is not file contents of the program");
  return f.offset;
}

base::Result<std::size_t> ReadOwnImageAt(std::uint64_t offset, char* buf, std::size_t n) {
  // The running file itself, even after the path was replaced; opened once,
  // not again for every piece.
  struct Opened {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
  };
  static const Opened self;
  const int fd = self.fd;
  if (fd < 0) return base::Fail(ErrnoError("open own executable", self.err));
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("read own executable", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace detail
}  // namespace orvid::sys
