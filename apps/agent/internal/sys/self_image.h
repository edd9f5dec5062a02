// Data the program carries in its own image, read from the executable's file
// instead: every page of a large block read through the loaded image stays in
// the working set, a read of the file costs only its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// Opens the file this process was started from and keeps it open for the rest
// of the run, so that a later read stays on the loaded file even when an
// update renames and replaces it. Called first at start; once is enough.
// Windows only: natively the kernel's link to the running file never follows
// a replacement.
void HoldOwnExecutable() noexcept;

// The file's bytes behind [data, data + size) of the loaded image, handed to
// sink in order in pieces of at most chunk bytes. Fails when the range is not
// file contents of the main executable, when its file is not held or is not
// the one loaded, or when a read fails; an error from sink stops the read and
// is returned.
[[nodiscard]] base::Status ReadOwnImageFile(const void* data, std::size_t size, std::size_t chunk,
                                            const std::function<base::Status(std::string_view)>& sink);

namespace detail {
// Platform parts: where the range lies in the file, and one positioned read
// (fewer bytes than asked only at the end of the file).
[[nodiscard]] base::Result<std::uint64_t> OwnImageFileOffset(const void* data, std::size_t size);
[[nodiscard]] base::Result<std::size_t> ReadOwnImageAt(std::uint64_t offset, char* buf, std::size_t n);
}  // namespace detail

#ifdef ORVID_TEST_BUILD
namespace testing {
// The next ReadOwnImageFile fails before it would hand over more than `after`
// bytes.
void FailOwnImageReadAfter(std::uint64_t after);
}  // namespace testing
#endif

}  // namespace orvid::sys
