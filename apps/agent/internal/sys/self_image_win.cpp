#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/sys/self_image.h"

namespace orvid::sys {
namespace {

struct LoadedHeaders {
  const std::uint8_t* base = nullptr;
  const IMAGE_NT_HEADERS* nt = nullptr;
};

// The headers the loader mapped: the first page of the image.
bool Loaded(LoadedHeaders& out) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
  if (base == nullptr) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x800) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
  out.base = base;
  out.nt = nt;
  return true;
}

}  // namespace

namespace detail {

// The offset is the range's place in the image (its RVA).
base::Result<std::uint64_t> OwnImageOffset(const void* data, std::size_t size) {
  LoadedHeaders img;
  if (!Loaded(img)) return base::Fail("read own image: no image headers");
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  const auto b = reinterpret_cast<std::uintptr_t>(img.base);
  if (p < b || p - b >= img.nt->OptionalHeader.SizeOfImage) return base::Fail("read own image: not in the image");
  const std::uint64_t rva = p - b;
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(img.nt);
  for (unsigned i = 0; i < img.nt->FileHeader.NumberOfSections; ++i, ++s) {
    // Only what the section takes from the file: the loaded bytes beyond
    // either size are zero fill.
    const std::uint64_t from_file = std::min<std::uint64_t>(s->SizeOfRawData, s->Misc.VirtualSize);
    if (rva < s->VirtualAddress || rva - s->VirtualAddress > from_file ||
        size > from_file - (rva - s->VirtualAddress))
      continue;
    return rva;
  }
  return base::Fail("read own image: the data is not file contents of a section");
}

base::Result<std::size_t> ReadOwnImageAt(std::uint64_t offset, char* buf, std::size_t n) {
  LoadedHeaders img;
  if (!Loaded(img)) return base::Fail("read own image: no image headers");
  if (offset > img.nt->OptionalHeader.SizeOfImage) return base::Fail("read own image: not in the image");
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, img.nt->OptionalHeader.SizeOfImage - offset));
  const std::uint8_t* from = img.base + offset;
  std::memcpy(buf, from, n);
  // Unlocking pages that are not locked takes them out of the working set;
  // they stay in the file cache, and the call reports "not locked".
  if (n > 0) (void)VirtualUnlock(const_cast<std::uint8_t*>(from), n);
  return n;
}

}  // namespace detail
}  // namespace orvid::sys
