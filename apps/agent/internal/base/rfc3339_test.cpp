/*
 * Checks the time parser and formatters against known Unix times, against malformed input and
 * against each other. Parsed instants are compared as nanoseconds since 1970, while round trips
 * format a time and parse it back. The local-time tests either use the offset the formatter itself
 * reports, which works in whatever zone the machine has, or set TZ for the length of a scope.
 */
#include "internal/base/rfc3339.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace orvid::base {
namespace {

using std::chrono::seconds;

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first three cases are one instant written with three offsets. The tenth fraction digit is
// cut, and 1 ms before 1970 must give -1'000'000 ns rather than a positive fraction.
TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
    int offset;
  } cases[] = {
      {"2025-03-14T06:05:07Z", 1741932307'000000000, 0},
      {"2025-03-14T09:05:07+03:00", 1741932307'000000000, 3 * 3600},
      {"2025-03-14T00:35:07-05:30", 1741932307'000000000, -(5 * 3600 + 1800)},
      {"2025-03-14t06:05:07.5z", 1741932307'500000000, 0},
      {"2025-03-14 06:05:07.123456789Z", 1741932307'123456789, 0},
      {"2025-03-14T06:05:07.1234567891Z", 1741932307'123456789, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.999Z", -1'000000, 0},
      {"2024-02-29T23:59:59+00:00", 1709251199'000000000, 0},
      {"2000-03-01T00:00:00Z", 951868800'000000000, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseRFC3339Offset(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(UnixNanos(p->utc), c.unix_nanos) << c.text;
    EXPECT_EQ(p->offset_seconds, c.offset) << c.text;
  }
}

// 2025-02-29 has the right shape but 2025 is no leap year. The last string has a no-break space
// before the Z, which must not pass for a zone or a blank.
TEST(RFC3339, RejectsMalformedAndOutOfRange) {
  for (const char* bad : {"", "2025-03-14", "2025-03-14T06:05:07", "2025-3-14T06:05:07Z", "2025-03-14T06:05Z",
                          "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-04-31T00:00:00Z",
                          "2025-03-14T24:00:00Z", "2025-03-14T06:60:00Z", "2025-03-14T06:05:60Z",
                          "2025-03-14T06:05:07.Z", "2025-03-14T06:05:07+0300", "2025-03-14T06:05:07+24:00",
                          "2025-03-14T06:05:07Z junk", "2025-03-14T06:05:07\u00a0Z"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("invalid RFC 3339 time \"")) << r.error().text();
    }
  }
  // Years the clock cannot hold fail instead of wrapping around.
  if constexpr (std::is_same_v<WallTime::duration, std::chrono::nanoseconds>) {
    EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z"));
    EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
  }
}

TEST(RFC3339, FormatsUTCForms) {
  WallTime t = *ParseRFC3339("2025-03-14T09:05:07.120+03:00");
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-03-14T06:05:07Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2025-03-14T06:05:07.12Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(*ParseRFC3339("2025-03-14T06:05:07Z")), "2025-03-14T06:05:07Z");
  EXPECT_EQ(FormatUTCCompact(t), "20250314T060507Z");
  EXPECT_EQ(FormatUTC(t, "%F %T.%f %z 100%%"), "2025-03-14 06:05:07.120 +0000 100%");
  // This is -500'000'000 ns, so it prints correctly only if the seconds round down to -1 and leave
  // a positive half second.
  WallTime before_epoch = *ParseRFC3339("1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(before_epoch), "1969-12-31T23:59:59.5Z");
  // Round trip across many days, leap years included.
  for (int64_t day = -1000; day < 40000; day += 97) {
    WallTime d{std::chrono::duration_cast<WallTime::duration>(seconds(day * 86400 + 3723))};
    auto back = ParseRFC3339(FormatRFC3339UTC(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d) << FormatRFC3339UTC(d);
  }
}

TEST(RFC3339, CivilDaysAgreeWithKnownDates) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // A negative day count on the leap day of a century year, which exists because 1600 divides by
  // 400.
  EXPECT_EQ(DaysFromCivil(1600, 2, 29), -135081);
  CivilDate c = CivilFromDays(19796);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3u);
  EXPECT_EQ(c.day, 14u);
}

TEST(RFC3339, FormatLocalAgreesWithItsOwnOffset) {
  WallTime t = *ParseRFC3339("2025-07-01T12:34:56.789Z");
  std::string local = FormatLocal(t, "%FT%T.%f");
  std::string z = FormatLocal(t, "%z");
  ASSERT_EQ(z.size(), 5u) << z;
  // %z prints no colon but the parser demands one, so "+0300" is rebuilt as "+03:00". The size
  // check above keeps substr(3) in range.
  auto back = ParseRFC3339(local + z.substr(0, 3) + ":" + z.substr(3));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
}

#if !defined(_WIN32)
TEST(RFC3339, FormatLocalUsesTheLocalZone) {
  WallTime t = *ParseRFC3339("2025-03-14T22:05:07Z");
  {
    testing::ScopedEnv tz("TZ", "UTC-3");  // POSIX sign: three hours east
    tzset();
    EXPECT_EQ(FormatLocal(t), "2025-03-15 01:05:07");
    EXPECT_EQ(FormatLocal(t, "%z"), "+0300");
  }
  // Run once the scope has closed, so that the C library reads TZ again and later tests do not
  // keep the zone set here.
  tzset();
}
#endif

}  // namespace
}  // namespace orvid::base
