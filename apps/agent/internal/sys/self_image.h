// Data the program carries in its own image, handed out in pieces so that a
// large block never stays whole in the working set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// The bytes of [data, data + size) of the loaded image, handed to sink in
// order in pieces of at most chunk bytes. Windows: taken from the loaded
// image itself, whose pages are dropped from the working set once handed
// over. The file at the executable's path proves nothing there: the running
// file can be renamed away and another put in its place, while the loader's
// mapping of it cannot be written. Natively: read from the running file
// (the kernel's link to it never follows a replacement). Fails when the
// range is not file contents of the main executable or when a read fails;
// an error from sink stops the read and is returned.
[[nodiscard]] base::Status ReadOwnImage(const void* data, std::size_t size, std::size_t chunk,
                                        const std::function<base::Status(std::string_view)>& sink);

namespace detail {
// Platform parts: where the range lies (a position the read takes), and one
// read (fewer bytes than asked only at the end of the data).
[[nodiscard]] base::Result<std::uint64_t> OwnImageOffset(const void* data, std::size_t size);
[[nodiscard]] base::Result<std::size_t> ReadOwnImageAt(std::uint64_t offset, char* buf, std::size_t n);
}  // namespace detail

#ifdef ORVID_TEST_BUILD
namespace testing {
// The next ReadOwnImage fails before it would hand over more than `after`
// bytes.
void FailOwnImageReadAfter(std::uint64_t after);
}  // namespace testing
#endif

}  // namespace orvid::sys
