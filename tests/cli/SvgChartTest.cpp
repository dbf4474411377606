// The campaign report's small writers, in-process: escaping, shortening, percentages and
// durations, and the SVG charts' marks (integer coordinates whatever the locale, escaped labels).
#include <gtest/gtest.h>

#include <clocale>
#include <regex>

#include "Html.h"
#include "SvgChart.h"

namespace zelsms::cli {
namespace {

// Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;", so a reader sees
// what was typed. Tab and newline stay, while the bell, DEL and NUL each become U+FFFD, the three
// bytes EF BF BD.
TEST(Html, EscapesEveryCharacterThatMarkupReads) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"bell\a nul", "bell\xEF\xBF\xBD nul"},
      {"del\x7F", "del\xEF\xBF\xBD"},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},  // Persian, kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Escaped(c.text), c.escaped);
  }
  // The length is given because a plain C string would end at the NUL. The expected literal is in
  // two pieces, as "\xBDb" would read the b as one more hexadecimal digit.
  EXPECT_EQ(Escaped(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(Html, ShortensByCharactersNeverInsideOne) {
  // The limit is on the characters kept, and the ellipsis comes on top: a limit of 4 gives four
  // letters and the mark. Text that fits exactly gets no mark.
  EXPECT_EQ(Shortened("hello", 5), "hello");
  EXPECT_EQ(Shortened("hello", 4), "hell\xE2\x80\xA6");
  EXPECT_EQ(Shortened("", 0), "");
  EXPECT_EQ(Shortened("a", 0), "\xE2\x80\xA6");
  // Two-byte letters: cut after two of them, not after two bytes.
  EXPECT_EQ(Shortened("\xD8\xB3\xD9\x84\xD8\xA7", 2), "\xD8\xB3\xD9\x84\xE2\x80\xA6");
  // Three letters in six bytes: a limit counted in bytes would have cut this.
  EXPECT_EQ(Shortened("\xD8\xB3\xD9\x84\xD8\xA7", 3), "\xD8\xB3\xD9\x84\xD8\xA7");
}

TEST(Html, PercentagesAndDurationsInAsciiWhateverTheLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since a later setlocale may overwrite the string it returned.
  const std::string restore = previous ? previous : "C";
  // Null means the locale is not installed, and the one in force stays as it was.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  EXPECT_EQ(Percent(1, 3), "33.3 %");
  EXPECT_EQ(Percent(2, 3), "66.7 %");
  EXPECT_EQ(Percent(0, 5), "0.0 %");
  EXPECT_EQ(Percent(5, 5), "100.0 %");
  // A total of 0 has no percentage, so a dash stands in for it.
  EXPECT_EQ(Percent(1, 0), "-");
  EXPECT_EQ(Percent(1, 1000000), "0.0 %");
  EXPECT_EQ(Seconds(0.25), "250 ms");
  EXPECT_EQ(Seconds(42), "42 s");
  // The unit grows with the value: 210 / 60 is 3.5 minutes, and 7560 / 3600 is 2.1 hours.
  EXPECT_EQ(Seconds(210), "3.5 min");
  EXPECT_EQ(Seconds(7560), "2.1 h");
  EXPECT_EQ(Seconds(3 * 86400), "3.0 d");
  EXPECT_EQ(Seconds(-1), "0 ms");
  // Before the skip, which returns from the test and would leave the other locale to the tests
  // after it.
  std::setlocale(LC_ALL, restore.c_str());
  if (!german) GTEST_SKIP() << "de_DE.UTF-8 is not installed (./setup.sh makes it): checked under C only";
}

// Every number in an attribute of the chart is an integer.
void ExpectIntegerCoordinates(const std::string& svg) {
  // The leading space keeps names such as stroke-width from matching as width. The pattern
  // contains )" itself, so the raw string needs a longer delimiter.
  static const std::regex attribute(R"re( (?:x|y|x1|y1|x2|y2|width|height)="([^"]*)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), attribute); it != std::sregex_iterator(); ++it) {
    // The whole value must match, so both 12.5 and 12,5 fail.
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex(R"(-?\d+)"))) << (*it)[0];
  }
  static const std::regex points(R"re(points="([^"]*)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), points); it != std::sregex_iterator(); ++it) {
    // Pairs of integers, a space between them: a fraction in either notation breaks the pattern.
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex(R"((-?\d+,-?\d+ ?)+)"))) << (*it)[0];
  }
}

TEST(SvgChart, BarsCarryTheirCountsAndEscapedLabels) {
  const std::string svg = BarChart("a <title>", {{"file", 8, "file"}, {"<b>sent</b>", 6, "sent"}, {"none", 0, "x"}});
  // rfind from position 0 can match only at the start, so this asks whether the text begins with
  // the tag.
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("<title>a &lt;title&gt;</title>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;b&gt;sent&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  for (const char* count : {">8</text>", ">6</text>", ">0</text>"}) EXPECT_NE(svg.find(count), std::string::npos) << count;
  // The longest bar takes the whole width, the others their share, a zero none.
  EXPECT_NE(svg.find("width=\"420\" height=\"24\" class=\"file\""), std::string::npos) << svg;
  // 6 of the longest bar's 8 is three quarters: 420 * 6 / 8 = 315.
  EXPECT_NE(svg.find("width=\"315\" height=\"24\" class=\"sent\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("width=\"0\" height=\"24\" class=\"x\""), std::string::npos) << svg;
  ExpectIntegerCoordinates(svg);
}

TEST(SvgChart, ColumnsStackTheirSeriesUnderARoundTop) {
  ColumnChart chart;
  chart.title = "per minute";
  chart.series = {"sent", "refused"};
  // One inner list per column, with a value for each series in the order of chart.series.
  chart.columns = {{30, 10}, {0, 0}, {73, 0}};
  chart.xLabels = {{0, "12:00"}, {2, "12:02 <"}};
  chart.level = {90.0, 90.0, 45.5};
  chart.levelLabel = "--rate 1.5/s";
  chart.marks = {1, 7};  // one past the columns is ignored
  chart.marksLabel = "429";
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string restore = previous ? previous : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // where there is one: a comma would be its decimal point
  const std::string svg = Columns(chart);
  // Put back before the checks, so they run under the usual locale.
  std::setlocale(LC_ALL, restore.c_str());
  ExpectIntegerCoordinates(svg);
  // The highest stack is 73, so the 90 comes from the level line, which the scale must also make
  // room for.
  EXPECT_NE(svg.find(">100</text>"), std::string::npos) << svg;  // 90 rounds up to 100
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n'), 0);
  std::size_t rects = 0;
  for (std::size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) ++rects;
  EXPECT_EQ(rects, 3u);  // 30 and 10 stacked, 73; nothing for the empty column
  EXPECT_NE(svg.find("class=\"level\""), std::string::npos);
  EXPECT_NE(svg.find("12:02 &lt;"), std::string::npos);
  std::size_t marks = 0;
  for (std::size_t at = svg.find("class=\"mark\""); at != std::string::npos; at = svg.find("class=\"mark\"", at + 1)) ++marks;
  // Columns are numbered 0 to 2 here, so mark 1 is drawn and 7 is not.
  EXPECT_EQ(marks, 1u);
}

TEST(SvgChart, AnEmptyChartIsStillAPicture) {
  ColumnChart chart;
  chart.title = "nothing";
  const std::string svg = Columns(chart);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  // With no columns there is no highest value to scale by; a coordinate of nan or inf would fail
  // here.
  ExpectIntegerCoordinates(svg);
  EXPECT_EQ(BarChart("none", {}).find("<rect"), std::string::npos);
}

}  // namespace
}  // namespace zelsms::cli
