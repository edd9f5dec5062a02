// Files with UTF-8 paths. Missing files give errors of kind base::kNotFound,
// refused access base::kAccessDenied. Modes apply natively; on Windows a mode
// without any write bit sets the read-only attribute and is otherwise ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

[[nodiscard]] base::Result<std::string> ReadFile(const std::filesystem::path& path);
// The file handed to sink in pieces of at most 64 KiB, so a large file is never
// held whole; an error from sink stops the read and is returned.
[[nodiscard]] base::Status ReadFileChunks(const std::filesystem::path& path,
                                          const std::function<base::Status(std::string_view)>& sink);
// What the agent's own state and settings files may hold: far more than any
// of them ever needs.
inline constexpr std::uintmax_t kSmallFileCap = 512 * 1024;
// ReadFile that reads no more than max_bytes + 1 bytes: a larger file (even
// one that grows while it is read) fails with kind base::kTooLarge.
[[nodiscard]] base::Result<std::string> ReadFileCapped(const std::filesystem::path& path,
                                                       std::uintmax_t max_bytes = kSmallFileCap);
// The first n bytes of the file (all of it when shorter).
[[nodiscard]] base::Result<std::string> ReadFileHead(const std::filesystem::path& path, std::uintmax_t n);
namespace detail {
// At most limit bytes, handed to sink in pieces of the read buffer's size.
[[nodiscard]] base::Status ReadFilePieces(const std::filesystem::path& path, std::uintmax_t limit,
                                          const std::function<base::Status(std::string_view)>& sink);
// ".<name>.tmp-<16 random hex digits>" beside path.
[[nodiscard]] base::Result<std::filesystem::path> TempSibling(const std::filesystem::path& path);
}  // namespace detail
// Writes a sibling temporary file, flushes it to disk and renames it over the
// target, so readers see either the old or the new content, never a mix. The
// temporary name is random: in a folder users may add files to, a name
// planted in advance blocks no write.
[[nodiscard]] base::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                           int mode = 0600);
// Truncates and rewrites the file itself (keeps its identity, e.g. for files
// that others hold open); flushed before returning.
[[nodiscard]] base::Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data,
                                            int mode = 0600);
// Appends one piece to the file being written.
using PieceSink = std::function<base::Status(std::string_view)>;
// WriteFileInPlace with the content handed over in pieces by fill, so that a
// large file is never held whole. An error from fill or from a write stops the
// write and is returned; the file then holds a part.
[[nodiscard]] base::Status WriteFileInPlaceFrom(const std::filesystem::path& path,
                                                const std::function<base::Status(const PieceSink& write)>& fill,
                                                int mode = 0600);
// Creates the folder and its missing parents; an existing folder is success.
[[nodiscard]] base::Status CreateDirs(const std::filesystem::path& path, int mode = 0755);
[[nodiscard]] base::Status SetMode(const std::filesystem::path& path, int mode);
// A file or an empty folder.
[[nodiscard]] base::Status Remove(const std::filesystem::path& path);
// A folder with everything under it; a missing path is success. It never
// enters a link or junction: a link found inside is removed itself, what it
// points to is left alone.
[[nodiscard]] base::Status RemoveAllNoFollow(const std::filesystem::path& path);
// The same removal under its older name: the product has one tree removal.
[[nodiscard]] inline base::Status RemoveAll(const std::filesystem::path& path) { return RemoveAllNoFollow(path); }
// Creates the file, which must not exist yet (no existing file or link is ever
// opened), writes and flushes data.
[[nodiscard]] base::Status WriteFileNew(const std::filesystem::path& path, std::string_view data, int mode = 0600);
// Replaces an existing target.
[[nodiscard]] base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
bool Exists(const std::filesystem::path& path) noexcept;
[[nodiscard]] base::Result<std::uint64_t> FileSize(const std::filesystem::path& path);

#ifdef ORVID_TEST_BUILD
namespace testing {
// The next Rename (also the one inside WriteFileAtomic) fails.
void FailNextRename();
// The next WriteFileAtomic / WriteFileInPlace fails before touching the target.
void FailNextWrite();
// Until cleared, every WriteFileAtomic / WriteFileNew / WriteFileInPlace fails
// with the system's own disk-full error, before touching the target.
void FillDisk(bool full);
void ClearFileFaults();
}  // namespace testing
#endif

}  // namespace orvid::sys
