/*
 * Builds the whole-file, head and capped reads on detail::ReadFilePieces, which hands the bytes
 * over piece by piece, and makes the names for temporary files.
 */
#include "internal/sys/files.h"

#include "internal/base/utf.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"

namespace orvid::sys {
namespace {

base::Result<std::string> ReadUpTo(const std::filesystem::path& path, std::uintmax_t limit) {
  std::string out;
  auto st = detail::ReadFilePieces(path, limit, [&out](std::string_view piece) {
    out.append(piece);
    return base::Ok();
  });
  // A read that fails midway returns just the error; the part gathered so far is dropped.
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<std::string> ReadFile(const std::filesystem::path& path) { return ReadUpTo(path, UINTMAX_MAX); }

base::Status ReadFileChunks(const std::filesystem::path& path,
                            const std::function<base::Status(std::string_view)>& sink) {
  return detail::ReadFilePieces(path, UINTMAX_MAX, sink);
}

base::Result<std::string> ReadFileHead(const std::filesystem::path& path, std::uintmax_t n) {
  return ReadUpTo(path, n);
}

base::Result<std::string> ReadFileCapped(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // One byte over the cap is requested so that an oversized file shows: with a cap of 4, a 5-byte
  // file returns 5 bytes and fails. UINTMAX_MAX is passed as it is, since adding 1 would wrap to
  // 0.
  auto r = ReadUpTo(path, max_bytes == UINTMAX_MAX ? max_bytes : max_bytes + 1);
  if (r && r->size() > max_bytes)
    return base::FailKind(std::string(base::kTooLarge), "read " + base::PathU8(path) + ": larger than " +
                                                            std::to_string(max_bytes) + " bytes");
  return r;
}

base::Result<std::filesystem::path> detail::TempSibling(const std::filesystem::path& path) {
  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  auto tmp = path;
  // Replacing just the last component keeps the temporary file in the target's folder.
  tmp.replace_filename(base::U8Path("." + base::PathU8(path.filename()) + ".tmp-" + HexLower(*rnd)));
  return tmp;
}

}  // namespace orvid::sys
