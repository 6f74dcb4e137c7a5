/*
 * Checks that each stored form matches its wire form and reads back to the same instant. Also
 * checks that offsets and case variants parse to one UTC moment, that malformed or out-of-range
 * text is refused, and that the fallback reader returns a time bracketed by two clock readings.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace tidora {
namespace {

using namespace std::chrono;

// Builds an instant from a calendar day plus a span past midnight, so each case only adds its
// fraction to the 09:05 base.
UtcTime at(sys_days day, nanoseconds since_midnight) { return UtcTime{day} + since_midnight; }

TEST(Timestamp, FractionUsesTheShortestExactWidth) {
  const sys_days day = 2026y / January / 31;
  const auto base = hours{9} + minutes{5};
  struct Case {
    nanoseconds fraction;
    const char* stored;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-01-31T09:05:00+00:00"},
      {milliseconds{123}, "2026-01-31T09:05:00.123+00:00"},
      {microseconds{123456}, "2026-01-31T09:05:00.123456+00:00"},
      {microseconds{100}, "2026-01-31T09:05:00.000100+00:00"},
      {nanoseconds{123456789}, "2026-01-31T09:05:00.123456789+00:00"},
      {nanoseconds{1}, "2026-01-31T09:05:00.000000001+00:00"},
  };
  for (const auto& c : cases) {
    const UtcTime time = at(day, base + c.fraction);
    EXPECT_EQ(format_rfc3339_stored(time), c.stored);
    std::string wire = c.stored;
    // The stored form always ends in the six characters "+00:00", so replacing them with "Z" gives
    // the wire text; "...09:05:00.123+00:00" becomes "...09:05:00.123Z".
    wire.replace(wire.size() - 6, 6, "Z");
    EXPECT_EQ(format_rfc3339_utc(time), wire);
    EXPECT_EQ(parse_rfc3339(c.stored), time) << c.stored;
  }
}

TEST(Timestamp, ParsesOffsetsIntoUtc) {
  const UtcTime expected = at(2026y / March / 1, hours{23} + minutes{30});
  // All five texts name 23:30 UTC: 01:00 next day at +01:30 and 20:30 at -03:00 both shift back to
  // it, and lower-case t and z are accepted.
  for (const char* text : {"2026-03-01T23:30:00Z", "2026-03-01t23:30:00z",
                           "2026-03-02T01:00:00+01:30", "2026-03-01T20:30:00-03:00",
                           "2026-03-01T23:30:00.000+00:00"}) {
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
  }
  // The 999 milliseconds are cut off, not rounded up, in the seconds form.
  EXPECT_EQ(format_utc_seconds(expected + milliseconds{999}), "2026-03-01 23:30:00");
  // Digits past nanoseconds are dropped.
  EXPECT_EQ(parse_rfc3339("2026-03-01T23:30:00.0000000019Z"), expected + nanoseconds{1});
}

TEST(Timestamp, RejectsTextThatIsNotAnRfc3339DateTime) {
  // The year 9999 text is well formed and still refused, because that instant lies outside the
  // nanosecond range.
  for (const char* text :
       {"", "not a date", "2026-03-01", "2026-03-01 23:30:00Z", "2026-03-01T23:30:00",
        "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",
        "2026-03-01T23:30:00.Z", "2026-03-01T23:30:00+0100", "2026-03-01T23:30:00Zjunk",
        "9999-12-31T23:59:59Z", "+2026-03-01T23:30:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
  // The fallback reads the clock itself, so its result can only be bracketed by readings taken
  // before and after the call.
  const auto before = utc_now();
  const auto read = parse_rfc3339_or_now("garbage");
  EXPECT_GE(read, before);
  EXPECT_LE(read, utc_now());
}

}  // namespace
}  // namespace tidora
