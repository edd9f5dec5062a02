#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/sys/process.h"
#include "internal/sys/self_image.h"

namespace orvid::sys {
namespace {

struct LoadedHeaders {
  const std::uint8_t* base = nullptr;
  const IMAGE_NT_HEADERS* nt = nullptr;
};

// The headers the loader mapped: the first page of the image, nothing of its
// sections.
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

// A file renamed away and replaced between the start and the hold is not the
// loaded one: its headers differ. ImageBase is left out, the loader rewrites it
// in the mapped copy when it relocates.
bool SameHeaders(HANDLE file, const LoadedHeaders& img) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(img.base);
  const std::size_t sections = img.nt->FileHeader.NumberOfSections;
  const std::size_t table_at = static_cast<std::size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
                               img.nt->FileHeader.SizeOfOptionalHeader;
  const std::size_t want = table_at + sections * sizeof(IMAGE_SECTION_HEADER);
  if (want > 0x10000) return false;
  std::string head(want, '\0');
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(file, head.data(), static_cast<DWORD>(want), &got, &at) || got != want) return false;
  const auto* fdos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  if (fdos->e_magic != IMAGE_DOS_SIGNATURE || fdos->e_lfanew != dos->e_lfanew) return false;
  const auto* fnt = reinterpret_cast<const IMAGE_NT_HEADERS*>(head.data() + dos->e_lfanew);
  return fnt->Signature == IMAGE_NT_SIGNATURE &&
         std::memcmp(&fnt->FileHeader, &img.nt->FileHeader, sizeof(IMAGE_FILE_HEADER)) == 0 &&
         fnt->OptionalHeader.AddressOfEntryPoint == img.nt->OptionalHeader.AddressOfEntryPoint &&
         fnt->OptionalHeader.SizeOfImage == img.nt->OptionalHeader.SizeOfImage &&
         fnt->OptionalHeader.CheckSum == img.nt->OptionalHeader.CheckSum &&
         std::memcmp(head.data() + table_at, img.base + table_at, sections * sizeof(IMAGE_SECTION_HEADER)) == 0;
}

std::mutex g_mu;
bool g_tried = false;
HANDLE g_file = nullptr;  // kept open for the rest of the run
std::string g_why = "own executable not held";

}  // namespace

void HoldOwnExecutable() noexcept {
  std::lock_guard lock(g_mu);
  if (g_tried) return;
  g_tried = true;
  LoadedHeaders img;
  if (!Loaded(img)) {
    g_why = "own executable: no image headers";
    return;
  }
  auto path = ExecutablePath();
  if (!path) {
    g_why = path.error().text();
    return;
  }
  // Read and delete sharing: the update still renames or removes the file.
  detail::Handle h(CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    g_why = detail::LastError("open own executable").text();
    return;
  }
  if (!SameHeaders(h.get(), img)) {
    g_why = "own executable: the file at its path is not the one loaded";
    return;
  }
  g_file = h.release();
}

namespace detail {

base::Result<std::uint64_t> OwnImageFileOffset(const void* data, std::size_t size) {
  LoadedHeaders img;
  if (!Loaded(img)) return base::Fail("read own executable: no image headers");
  const auto p = reinterpret_cast<std::uintptr_t>(data);
  const auto b = reinterpret_cast<std::uintptr_t>(img.base);
  if (p < b || p - b >= img.nt->OptionalHeader.SizeOfImage) return base::Fail("read own executable: not in the image");
  const std::uint64_t rva = p - b;
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(img.nt);
  for (unsigned i = 0; i < img.nt->FileHeader.NumberOfSections; ++i, ++s) {
    // Only what the section takes from the file: the loaded bytes beyond
    // either size are zero fill.
    const std::uint64_t from_file = std::min<std::uint64_t>(s->SizeOfRawData, s->Misc.VirtualSize);
    if (rva < s->VirtualAddress || rva - s->VirtualAddress > from_file ||
        size > from_file - (rva - s->VirtualAddress))
      continue;
    return static_cast<std::uint64_t>(s->PointerToRawData) + (rva - s->VirtualAddress);
  }
  return base::Fail("read own executable: the data is not file contents of a section");
}

base::Result<std::size_t> ReadOwnImageAt(std::uint64_t offset, char* buf, std::size_t n) {
  HANDLE file;
  {
    std::lock_guard lock(g_mu);
    if (g_file == nullptr) return base::Fail(g_why);
    file = g_file;
  }
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 24));
    DWORD r = 0;
    if (!::ReadFile(file, buf + got, want, &r, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return base::Fail(LastError("read own executable"));
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace detail
}  // namespace orvid::sys
