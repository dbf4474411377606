// ISO 8601 texts that a person wrote with their zone: read as the local clock reading of the
// moment they name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "zelsms/IsoDateTime.h"

namespace zelsms {
namespace {

// A fixed zone for one test, as a POSIX TZ rule, so that no time zone data is needed.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rule) {
    if (const char* before = std::getenv("TZ")) _saved = before;
    ::setenv("TZ", rule, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (_saved) {
      ::setenv("TZ", _saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> _saved;
};

TEST(IsoDateTime, ATextWithAZoneIsReadAsLocalTime) {
  const ScopedTimeZone berlinInWinter("CET-1");
  const struct {
    const char* text;
    const char* local;  // IsoDateTime of the value; empty: refused
  } rows[] = {
      {"2016-02-03T08:03:05.0079Z", "2016-02-03T09:03:05.007"},
      {"2016-02-03T08:03:05-05:00", "2016-02-03T14:03:05.000"},
      {"2016-02-03T08:03+0330", "2016-02-03T05:33:00.000"},
      {"2016-02-03T08:00+01:00", "2016-02-03T08:00:00.000"},
      {"2016-02-03 00:30+02", "2016-02-02T23:30:00.000"},
      {"2016-03-01T00:30+03:00", "2016-02-29T22:30:00.000"},
      {"0001-01-01T00:00+01:00", "0001-01-01T00:00:00.000"},
      {"9999-12-31T22:59:59.999Z", "9999-12-31T23:59:59.999"},
      {"9999-12-31T23:30Z", ""},  // year 10000 here
      {"2016-02-30T08:00Z", ""},
      {"2016-02-03T08:00+24:00", ""},
      {"2016-02-03T08:00+01:60", ""},
      {"2016-02-03T08:00+1", ""},
      {"2016-02-03T08:00Z+", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto value = TryParseIsoDateTimeAsLocal(row.text);
    if (*row.local == '\0') {
      EXPECT_FALSE(value);
      continue;
    }
    ASSERT_TRUE(value);
    EXPECT_EQ(IsoDateTime(*value), row.local);
  }
  // Without a zone the text is the local reading already; the gateway's texts keep their
  // clock reading whatever zone they are written with.
  EXPECT_EQ(IsoDateTime(*TryParseIsoDateTimeAsLocal("2016-02-03T08:03")), "2016-02-03T08:03:00.000");
  EXPECT_EQ(IsoDateTime(*TryParseIsoDateTime("2016-02-03T08:03:05.007Z")), "2016-02-03T08:03:05.007");
}

TEST(IsoDateTime, SummerTimeIsTheZoneRulesOwn) {
  const ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(IsoDateTime(*TryParseIsoDateTimeAsLocal("2016-07-01T12:00Z")), "2016-07-01T14:00:00.000");
  EXPECT_EQ(IsoDateTime(*TryParseIsoDateTimeAsLocal("2016-01-01T12:00Z")), "2016-01-01T13:00:00.000");
}

}  // namespace
}  // namespace zelsms
