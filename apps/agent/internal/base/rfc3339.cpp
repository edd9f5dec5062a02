/*
 * Converts between wall-clock instants and text, doing the calendar arithmetic itself and asking
 * the C library only for local time. Parsing walks the text with a cursor, checks the range of
 * each field, turns the date into days since 1970-01-01 and subtracts the written zone offset.
 * Formatting goes the other way: nanoseconds are split into a broken-down date and time, which one
 * pattern expander prints. The divisions that split an instant round down, so times before 1970
 * work like later ones.
 */
#include "internal/base/rfc3339.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"

namespace orvid::base {
namespace {

using std::chrono::nanoseconds;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because m - 1 indexes the table.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

// Rounds toward minus infinity, where plain division rounds toward zero, so for a positive b the
// remainder stays in 0 to b - 1. FloorDiv(-1, 1'000'000'000) is -1, which leaves 999'999'999
// nanoseconds.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t NanosSinceEpoch(WallTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

Civil CivilFromNanos(int64_t ns) {
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  auto nanos = static_cast<uint32_t>(ns - secs * 1'000'000'000);
  int64_t days = FloorDiv(secs, 86400);
  auto sod = static_cast<unsigned>(secs - days * 86400);
  CivilDate d = CivilFromDays(days);
  return Civil{d.year, d.month, d.day, sod / 3600, sod / 60 % 60, sod % 60, nanos};
}

// Local broken-down time for a UTC instant, through the C library (which on
// mingw has no tm_gmtoff; the offset falls out of the difference).
Civil LocalCivil(WallTime t) {
  int64_t ns = NanosSinceEpoch(t);
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
#if defined(_WIN32)
  bool ok = localtime_s(&tm, &tt) == 0;
#else
  bool ok = localtime_r(&tt, &tm) != nullptr;
#endif
  // An instant the C library cannot convert is shown in UTC; FormatLocal then works out an offset
  // of 0.
  if (!ok) return CivilFromNanos(ns);
  // A second of 60 becomes 59, and the fraction comes from ns because tm has none.
  Civil c{tm.tm_year + int64_t{1900},
          static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(std::min(tm.tm_sec, 59)),
          static_cast<uint32_t>(ns - secs * 1'000'000'000)};
  return c;
}

int64_t CivilSeconds(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// %Y %y %m %d %H %M %S %F (Y-m-d) %T (H:M:S) %z (+hhmm) %f (milliseconds) %%;
// anything else is copied as written. Written here rather than strftime so
// both C runtimes print the same (msvcrt aborts on some specifiers).
std::string FormatCivil(const Civil& c, int offset_seconds, std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch != '%' || i + 1 == pattern.size()) {
      out += ch;
      continue;
    }
    char spec = pattern[++i];
    switch (spec) {
      case 'Y': out += fmt::format("{:04}", c.year); break;
      // The second modulo keeps the two digits positive for a negative year: -1 gives 99.
      case 'y': out += fmt::format("{:02}", ((c.year % 100) + 100) % 100); break;
      case 'm': out += fmt::format("{:02}", c.month); break;
      case 'd': out += fmt::format("{:02}", c.day); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      case 'F': out += fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day); break;
      case 'T': out += fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); break;
      case 'f': out += fmt::format("{:03}", c.nanos / 1'000'000); break;
      case 'z': {
        // The sign is printed apart, since dividing a negative offset would put a minus in both
        // parts: -19800 becomes 19800, then 5 and 30, printed as -0530.
        int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        out += fmt::format("{}{:02}{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        break;
      }
      case '%': out += '%'; break;
      default:
        out += '%';
        out += spec;
        break;
    }
  }
  return out;
}

// Cursor over the text being parsed. A call that returns false leaves the position where it was,
// so the parser can try one alternative after another.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Takes exactly n ASCII digits or nothing, and writes v only on success. n must stay at 9 or
  // below for r to hold the value.
  bool Digits(size_t n, unsigned* v) {
    if (pos_ + n > s_.size()) return false;
    unsigned r = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s_[pos_ + k];
      if (c < '0' || c > '9') return false;
      r = r * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    *v = r;
    return true;
  }
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AnyOf(std::string_view set, char* got) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
      *got = s_[pos_++];
      return true;
    }
    return false;
  }
  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Done() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Counts years from March, so that a leap day is the last day of its year, and groups them into
// eras of 400 years, or 146097 days. 719468 is the number of days from 0000-03-01 to 1970-01-01.
// For 2000-03-01, era is 5 and doe is 0, so the result is 5 * 146097 - 719468 = 11017.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The division gives the days before the month, with March as 0: April is (153 + 2) / 5 = 31,
  // May is (306 + 2) / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February of the next calendar year; the
  // line below adds that year back.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

Result<ParsedTime> ParseRFC3339Offset(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid RFC 3339 time {}: {}", Quote(CutUtf8Prefix(text, 64)), why));
  };
  Scanner sc(text);
  unsigned year, month, day, hour, minute, second;
  char sep;
  if (!sc.Digits(4, &year) || !sc.Lit('-') || !sc.Digits(2, &month) || !sc.Lit('-') || !sc.Digits(2, &day)) {
    return bad("want YYYY-MM-DD");
  }
  if (!sc.AnyOf("Tt ", &sep)) return bad("want 'T' after the date");
  if (!sc.Digits(2, &hour) || !sc.Lit(':') || !sc.Digits(2, &minute) || !sc.Lit(':') || !sc.Digits(2, &second)) {
    return bad("want hh:mm:ss");
  }
  // Must come before the day check, which looks the month up in a table.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  int64_t nanos = 0;
  if (sc.Lit('.') || sc.Lit(',')) {
    if (!sc.AtDigit()) return bad("empty fraction");
    int digits = 0;
    // Reads every digit but keeps nine; the loop after it pads short fractions: .5 gives 5, then
    // eight zeros, so 500'000'000.
    while (sc.AtDigit()) {
      unsigned dg;
      sc.Digits(1, &dg);
      // Digits past nanoseconds are cut, not rounded, as other parsers do.
      if (digits < 9) nanos = nanos * 10 + dg;
      ++digits;
    }
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  char zone;
  if (sc.AnyOf("Zz", &zone)) {
    offset = 0;
  } else if (sc.AnyOf("+-", &zone)) {
    unsigned oh, om;
    if (!sc.Digits(2, &oh) || !sc.Lit(':') || !sc.Digits(2, &om)) return bad("want zone offset as +hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = static_cast<int>(oh * 3600 + om * 60);
    if (zone == '-') offset = -offset;
  } else {
    return bad("missing time zone (Z or +hh:mm)");
  }
  if (!sc.Done()) return bad("extra text after the time");

  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // WallTime counts nanoseconds in 64 bits on some platforms: years 1678..2262.
  using Rep = WallTime::duration;
  // One second is kept free at both ends so that adding the fraction cannot overflow. With 64-bit
  // nanoseconds the maximum is 9223372036.85 s and the limit 9223372035.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Rep::max()).count() - 1;
  constexpr int64_t kMinSecs = std::chrono::duration_cast<std::chrono::seconds>(Rep::min()).count() + 1;
  // Has to precede the cast below, which would overflow for the year 9999 in nanoseconds.
  if (secs > kMaxSecs || secs < kMinSecs) return bad("year out of the supported range");
  auto since = std::chrono::duration_cast<Rep>(std::chrono::seconds(secs)) +
               std::chrono::duration_cast<Rep>(nanoseconds(nanos));
  return ParsedTime{WallTime(since), offset};
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  auto p = ParseRFC3339Offset(text);
  if (!p) return std::unexpected(p.error());
  return p->utc;
}

std::string FormatRFC3339UTC(WallTime t) { return FormatCivil(CivilFromNanos(NanosSinceEpoch(t)), 0, "%FT%TZ"); }

std::string FormatRFC3339NanoUTC(WallTime t) {
  Civil c = CivilFromNanos(NanosSinceEpoch(t));
  std::string out = FormatCivil(c, 0, "%FT%T");
  if (c.nanos != 0) {
    // The trimming loop cannot empty frac, since nanos is not 0 here; 120'000'000 ends as "12".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatLocal(WallTime t, std::string_view pattern) {
  Civil c = LocalCivil(t);
  int64_t utc = FloorDiv(NanosSinceEpoch(t), 1'000'000'000);
  // CivilSeconds reads the local fields as if they were UTC, so the difference is the zone's
  // offset: 01:05:07 on the next day against 22:05:07 UTC is 10800, or +0300.
  auto offset = static_cast<int>(CivilSeconds(c) - utc);
  return FormatCivil(c, offset, pattern);
}

std::string FormatUTC(WallTime t, std::string_view pattern) {
  return FormatCivil(CivilFromNanos(NanosSinceEpoch(t)), 0, pattern);
}

std::string FormatUTCCompact(WallTime t) { return FormatUTC(t, "%Y%m%dT%H%M%SZ"); }

}  // namespace orvid::base
