// File version resources of executables and libraries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvid::sys {

// "a.b.c.d" of the file's fixed version record (the high and low halves of
// the most and least significant file-version words); empty when the file
// has no version resource or cannot be read.
std::string FileVersion(const std::filesystem::path& path);

// The stand-in reads the first fixed version record found in the file's
// bytes; exposed for tests and fakes that write such a record.
std::string FixedFileInfoVersion(std::string_view bytes);

}  // namespace orvid::sys
