// RFC 3339 timestamps and log time stamps, independent of the C library's
// timegm (missing on mingw).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::base {

struct ParsedTime {
  WallTime utc;
  int offset_seconds = 0;  // east of UTC, as written
};

// "2025-03-14T06:05:07Z", "...07.123456789+03:00", "...-05:30"; 't'/'z' and a
// blank in place of 'T' are accepted; fractions up to 9 digits.
Result<WallTime> ParseRFC3339(std::string_view text);
Result<ParsedTime> ParseRFC3339Offset(std::string_view text);

std::string FormatRFC3339UTC(WallTime t);      // "2025-03-14T06:05:07Z"
std::string FormatRFC3339NanoUTC(WallTime t);  // trailing zeros dropped, as Go
// strftime-style pattern in local time / UTC.
std::string FormatLocal(WallTime t, std::string_view pattern = "%Y-%m-%d %H:%M:%S");
std::string FormatUTC(WallTime t, std::string_view pattern = "%Y-%m-%d %H:%M:%S");
std::string FormatUTCCompact(WallTime t);      // "20250314T060507Z"

// Proleptic Gregorian calendar helpers.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate CivilFromDays(int64_t days);

}  // namespace orvid::base
