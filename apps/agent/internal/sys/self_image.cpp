/*
 * Finds where a range of the program's loaded data lies through OwnImageOffset, then copies it
 * piece by piece with ReadOwnImageAt into one reused buffer, so the view a sink gets holds only
 * until it returns.
 */
#include "internal/sys/self_image.h"

#include <algorithm>
#include <memory>
#include <string>

#include "internal/sys/testing_hooks.h"

namespace orvid::sys {

base::Status ReadOwnImage(const void* data, std::size_t size, std::size_t chunk,
                          const std::function<base::Status(std::string_view)>& sink) {
  const std::optional<std::uint64_t> fault = detail::TakeOwnImageReadFault();
  auto offset = detail::OwnImageOffset(data, size);
  if (!offset) return std::unexpected(offset.error());
  // A chunk of 0 would ask for 0 bytes, and the loop would take the empty answer for an early end.
  chunk = std::max<std::size_t>(chunk, 1);
  // On the heap: the pieces are large, and threads' stacks are not.
  auto buf = std::make_unique<char[]>(std::min(chunk, std::max<std::size_t>(size, 1)));
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - done));
    // With a fault at 100000 and chunks of 65536, the first piece passes and the second (131072)
    // fails before it is read.
    if (fault && done + want > *fault) return base::Fail("read own image: injected failure");
    auto got = detail::ReadOwnImageAt(*offset + done, buf.get(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      return base::Fail("read own image: ends " + std::to_string(size - done) + " bytes before the data");
    }
    done += *got;
    if (auto st = sink(std::string_view(buf.get(), *got)); !st) return st;
  }
  return base::Ok();
}

}  // namespace orvid::sys
