/*
 * Writes one campaign as a single HTML page, streamed section by section with nothing kept between
 * sections. WriteHtmlReport opens the page through Head, calls the section functions in page order
 * and closes the tags that Head opened. The sections read the same Campaign, fetch its optional
 * settings by key through SettingOf, and turn its counts into text, tables and chart data that
 * BarChart and Columns draw. Many figures are written twice, once to be read and once as a plain
 * number in a data- attribute, so both must come from the same value.
 */
#include "HtmlReport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <zelsms/Answers.h>
#include <zelsms/IsoDateTime.h>

#include "Html.h"
#include "ShellWord.h"
#include "SvgChart.h"

namespace zelsms::cli {
namespace {

using batch::Campaign;
using batch::RowState;

// Bounds that keep the page small whatever the journal holds: characters in a table cell or reason
// name, characters in an example's message, and entries in the lists of senders and of sending
// processes.
constexpr std::size_t kCellCharacters = 120, kMessageCharacters = 160, kSendersShown = 20;

// The colour classes set both fill, which SVG shapes take, and background, which the legend's HTML
// swatches take; change the two together or the legend stops matching the chart.
constexpr const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:1.5em auto;max-width:60em;
padding:0 1em;color:#1b1b1b;line-height:1.4}
h1{font-size:1.6em;margin-bottom:.2em}h2{font-size:1.2em;margin-top:1.8em;border-bottom:1px solid #ccc}
table{border-collapse:collapse}td,th{padding:.2em .6em;text-align:left;vertical-align:top}
th{font-weight:600}.facts{display:grid;grid-template-columns:max-content minmax(0,1fr) max-content minmax(0,1fr);
gap:.15em 1em;font-size:.92em}.facts dt{color:#555}.facts dd{margin:0;overflow-wrap:anywhere}.n{text-align:right;font-variant-numeric:tabular-nums}
.figures{display:grid;grid-template-columns:repeat(auto-fill,minmax(10.5em,1fr));gap:.5em}
.figure{border:1px solid #ddd;border-radius:6px;padding:.3em .7em;font-size:.9em}
.figure .value{font-size:1.5em;font-weight:600;display:block}.figure .pct{color:#555;display:block}
h3{font-size:1em;margin:.9em 0 .4em}
.rows td{border-top:1px solid #eee;font-size:.9em}.note{color:#555}.live{font-weight:600}
code{background:#f3f3f3;padding:.1em .3em;word-break:break-all}.legend span{margin-right:1.2em}
.sw{display:inline-block;width:.9em;height:.9em;margin-right:.3em;vertical-align:-.1em}
svg text{font-size:12px;fill:#1b1b1b}svg .tick{fill:#555}svg .axis{stroke:#888;stroke-width:1}
.file{fill:#8fa6c8;background:#8fa6c8}.sent{fill:#3b73b9;background:#3b73b9}.delivered{fill:#2e8b57;background:#2e8b57}
.refused{fill:#c0392b;background:#c0392b}.deferred{fill:#b8a04a;background:#b8a04a}.hist{fill:#2e8b57}
svg .level{fill:none;stroke:#e67e22;stroke-width:2}svg .level-label{fill:#b35900}
svg .mark{fill:#c0392b}svg .mark-label{fill:#c0392b}
)";

// Cuts before it escapes: the limit then counts characters of the text itself, and a character
// reference such as &amp; cannot be cut in half.
std::string Cell(const std::string& text) { return "<td>" + Escaped(Shortened(text, kCellCharacters)) + "</td>"; }

// The first entry with the key wins. A key that is absent gives nothing, which most callers turn
// into an empty string so that the fact is left out.
std::optional<std::string> SettingOf(const Campaign& c, const std::string& key) {
  for (const auto& [k, v] : c.settings) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// "lists/may.csv" gives "may.csv"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Minutes become the days a TDateTime counts: minute 2160 is 1.5, noon of the second day. The 1e-7
// of a day added, about 9 ms, keeps a quotient that falls just short of the minute from being
// shown as the minute before. The first 16 characters end at the minutes.
std::string MinuteText(std::int64_t minute) {
  return IsoDateTime(static_cast<double>(minute) / (24 * 60) + 1e-7).substr(0, 16);
}

// Leaves body and html open for WriteHtmlReport to close. The style sheet has to be inline, since
// the policy written here admits no style from a file or another site.
void Head(std::ostream& out, const std::string& name) {
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         // The page loads nothing: not a script, a font, a picture or a style from elsewhere.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "img-src data:\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Campaign report: "
      << Escaped(name) << "</title>\n<style>" << kStyle << "</style></head>\n<body>\n";
}

// 1. What the campaign is.
void Identity(std::ostream& out, const Campaign& c, const std::string& journal) {
  // A journal without a file setting, or with an empty one, is headed by its own name instead.
  const std::string file = SettingOf(c, "file").value_or("");
  out << "<header id=\"campaign\"><h1>" << Escaped(BaseName(file.empty() ? journal : file)) << "</h1>\n";
  out << "<p class=\"live\" id=\"live\" data-live=\"" << (c.live ? "true" : "false") << "\">"
      << (c.live ? "A run holds this journal now: the figures below may still change."
                 : "No run holds this journal: these are its figures as its last run left them"
                   " (a row left in flight is counted unknown).")
      << "</p>\n<dl class=\"facts\">\n";
  // An empty value writes nothing, so callers can pass whatever they have without testing it. The
  // label goes out unescaped and must therefore be a literal; the value is escaped here, so it
  // must not be escaped before.
  const auto fact = [&](const std::string& label, const std::string& value) {
    if (!value.empty()) out << "<dt>" << label << "</dt><dd>" << Escaped(value) << "</dd>\n";
  };
  fact("File", file);
  fact("Journal", journal);
  fact("SHA-256", SettingOf(c, "sha256").value_or(""));
  fact("Job", SettingOf(c, "job").value_or(""));
  fact("Options", SettingOf(c, "options").value_or(""));
  const std::string rate = SettingOf(c, "rate").value_or("");
  // "0" reads "no limit" and "5" reads "5 sends a second"; an empty rate stays empty, so that fact
  // drops it instead of showing a unit without a number.
  fact("Rate", rate == "0" ? "no limit" : rate.empty() ? rate : rate + " sends a second");
  fact("Window", SettingOf(c, "window").value_or(""));
  fact("Region", SettingOf(c, "region").value_or(""));
  fact("Numbers", SettingOf(c, "numbers").value_or(""));
  // A template can be a long text, so it gets a wider limit than a cell, but still has one.
  fact("Template", Shortened(SettingOf(c, "template").value_or(""), 400));
  fact("Bad rows skipped", SettingOf(c, "bad").value_or(""));
  std::string senders;
  for (std::size_t k = 0; k < c.senders.size() && k < kSendersShown; ++k) {
    // Entries are joined as "A: 1 row; (the default): 3 rows". With 23 senders the first 20 are
    // listed and the text ends in "; and 3 more".
    const auto& [sender, rows] = c.senders[k];
    senders += (senders.empty() ? "" : "; ") + (sender.empty() ? std::string("(the default)") : sender) + ": " +
               std::to_string(rows) + (rows == 1 ? " row" : " rows");
  }
  if (c.senders.size() > kSendersShown) senders += "; and " + std::to_string(c.senders.size() - kSendersShown) + " more";
  fact("Senders", senders);
  // A campaign many processes share: each one, where it ran and what it sent.
  std::string processes;
  for (std::size_t k = 0; k < c.sendingProcesses.size() && k < kSendersShown; ++k) {
    const batch::CampaignSender& p = c.sendingProcesses[k];
    processes += (processes.empty() ? "" : "; ") + p.host + " process " + std::to_string(p.pid) + ": " +
                 std::to_string(p.sent) + " sent, " + p.Standing();
  }
  if (c.sendingProcesses.size() > kSendersShown) {
    processes += "; and " + std::to_string(c.sendingProcesses.size() - kSendersShown) + " more";
  }
  fact("Sent by", processes);
  fact("Created", SettingOf(c, "created").value_or(""));
  fact("First answer", c.firstAnswer);
  fact("Last answer", c.lastAnswer);
  fact("Last tracked change", c.lastTracked);
  out << "</dl></header>\n";
}

// 2. The plain numbers, each with the attribute that --json's key names.
void Figures(std::ostream& out, const Campaign& c) {
  const batch::Counts& t = c.totals;
  const std::size_t rows = t.Total(), sent = t.Of(RowState::Sent);
  // A row still marked Sending may or may not have reached the gateway, so it is added to the
  // unknown ones. The state has no figure of its own, and leaving it out here would make the
  // figures fall short of the total.
  const std::size_t unknown = t.Of(RowState::Unknown) + t.Of(RowState::Sending);
  // A null base leaves the percentage out. Delivery figures are shares of the sent rows, the
  // others of all rows: with 200 rows, 150 sent and 120 delivered, sent shows 75.0 % and delivered
  // 80.0 %. Percent answers "-" when nothing was sent, so no caller has to guard against zero.
  const auto figure = [&](const char* attribute, const char* label, std::size_t value, std::size_t of, const char* base) {
    out << "<div class=\"figure\"><span class=\"value\" data-" << attribute << "=\"" << value << "\">" << value
        << "</span>" << label;
    if (base) out << "<span class=\"pct\">" << Percent(value, of) << " of " << base << "</span>";
    out << "</div>\n";
  };
  out << "<section id=\"numbers\"><h2>The numbers</h2>\n<div class=\"figures\">\n";
  figure("total", "rows", rows, rows, nullptr);
  figure("sent", "sent", sent, rows, "rows");
  // Held at zero before the cast, because a negative count would turn into a huge unsigned one.
  figure("parts", "parts sent (the cost)", static_cast<std::size_t>(std::max<std::int64_t>(0, t.sentParts)), 0, nullptr);
  out << "</div>\n<h3>Of the sent rows</h3>\n<div class=\"figures\">\n";
  figure("delivery-delivered", "delivered", c.delivery.delivered, sent, "sent");
  figure("delivery-failed", "failed on the way", c.delivery.failed, sent, "sent");
  figure("delivery-pending", "pending", c.delivery.pending, sent, "sent");
  figure("delivery-expired", "expired (tracking gave up)", c.delivery.expired, sent, "sent");
  out << "</div>\n<h3>Not sent</h3>\n<div class=\"figures\">\n";
  figure("refused", "refused by the gateway", t.Of(RowState::Refused), rows, "rows");
  figure("deferred", "deferred (\"not now\")", t.Of(RowState::Deferred), rows, "rows");
  figure("excluded", "excluded", t.Of(RowState::Excluded), rows, "rows");
  figure("unknown", "unknown (the gateway may have them)", unknown, rows, "rows");
  figure("failed", "failed to send (sent again by the next run)", t.Of(RowState::Failed), rows, "rows");
  figure("pending", "not sent yet", t.Of(RowState::Pending), rows, "rows");
  out << "</div></section>\n";
}

// 3. File, sent, delivered.
void Funnel(std::ostream& out, const Campaign& c) {
  // All three bars count rows, not message parts, so they agree with the rows, sent and delivered
  // figures above them.
  out << "<section id=\"funnel\"><h2>From the file to the phones</h2>\n"
      << BarChart("Rows of the file, sent, and delivered",
                  {{"file", c.totals.Total(), "file"}, {"sent", c.totals.Of(RowState::Sent), "sent"},
                   {"delivered", c.delivery.delivered, "delivered"}})
      << "\n</section>\n";
}

// The rate setting as a number above zero, or nothing. The whole text must be a number: "2.5" is
// taken, "5/s" is not because characters remain, and an empty text fails to parse. Writing the
// test as !(rate > 0) refuses NaN along with zero and negatives. from_chars reads a decimal point
// whatever the locale.
std::optional<double> RateOf(const Campaign& c) {
  const std::string text = SettingOf(c, "rate").value_or("");
  double rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (error != std::errc() || end != text.data() + text.size() || !(rate > 0)) return std::nullopt;
  return rate;
}

// 4. Answers over time, in as many minutes a column as keep the chart to about 120 columns.
void OverTime(std::ostream& out, const Campaign& c) {
  out << "<section id=\"over-time\"><h2>Sends over the run</h2>\n";
  if (c.minutes.empty()) {
    out << "<p class=\"note\">No row has been answered yet.</p></section>\n";
    return;
  }
  // The minutes are a map in ascending order, so its ends are the first and last minute; the
  // return above makes sure there is at least one.
  const std::int64_t first = c.minutes.begin()->first, last = c.minutes.rbegin()->first;
  std::int64_t width = 1;
  // Takes the first width that divides the span fewer than 120 times. A span of 600 minutes gives
  // exactly 120 at width 5, which is refused, and 60 at width 10, which makes 61 columns. A span
  // too long for every width keeps the last one and gets more columns.
  for (const std::int64_t w : {1, 2, 5, 10, 15, 30, 60, 120, 360, 720, 1440, 2880, 10080, 43200}) {
    width = w;
    if ((last - first) / w < 120) break;
  }
  const std::size_t columns = static_cast<std::size_t>((last - first) / width + 1);
  ColumnChart chart;
  chart.title = "Rows answered per " + std::to_string(width) + (width == 1 ? " minute" : " minutes");
  chart.series = {"sent", "refused", "deferred"};
  chart.columns.assign(columns, std::vector<std::size_t>(3, 0));
  for (const auto& [minute, m] : c.minutes) {
    // The index is counted from the first minute, and the last minute falls in the last column by
    // the way columns was computed, so it stays in range.
    auto& column = chart.columns[static_cast<std::size_t>((minute - first) / width)];
    column[0] += m.sent;
    column[1] += m.refused;
    column[2] += m.deferred;
  }
  chart.xLabels = {{0, MinuteText(first)}};
  // Names the minute at which the last column starts, not the last answer's. With a single column
  // it would fall on top of the first label, so it is left out.
  if (columns > 1) chart.xLabels.emplace_back(columns - 1, MinuteText(first + static_cast<std::int64_t>(columns - 1) * width));
  const std::optional<double> rate = RateOf(c);
  if (c.hasEvents) {
    // The rate in force as the events recorded it, carried on until the next change; a rate
    // of 0 (none) draws nothing.
    chart.level.assign(columns, std::nullopt);
    std::optional<double> inForce;
    // One iterator runs through the minutes once across all columns: each column takes up where
    // the one before stopped, so no minute is counted twice.
    auto it = c.minutes.begin();
    for (std::size_t k = 0; k < columns; ++k) {
      // The first minute past this column, so the comparison below excludes it.
      const std::int64_t end = first + static_cast<std::int64_t>(k + 1) * width;
      std::size_t pauses = 0;
      for (; it != c.minutes.end() && it->first < end; ++it) {
        // When the rate changed several times within a column, the last change is the one drawn
        // and carried on.
        if (it->second.rate) inForce = *it->second.rate;
        pauses += it->second.pauses;
      }
      // A rate is per second while a column counts rows over its whole width, so it is scaled to
      // the same unit: 2 a second over 5 minutes is a line at 600 rows.
      if (inForce && *inForce > 0) chart.level[k] = *inForce * 60 * static_cast<double>(width);
      // One mark for the column, however many pauses fell in it.
      if (pauses > 0) chart.marks.push_back(k);
    }
    chart.levelLabel = "rate in force";
    chart.marksLabel = "\u25BC the gateway said \"too many\" (HTTP 429/503)";
  } else if (rate) {
    // Without recorded changes, the one rate in the settings is drawn flat across the whole run.
    chart.level.assign(columns, *rate * 60 * static_cast<double>(width));
    chart.levelLabel = "--rate " + SettingOf(c, "rate").value_or("") + "/s";
  }
  // Looks at the values, not at the size: a run whose events never set a rate above zero has a
  // full vector of empty levels, and must not get a legend entry for a line that is not drawn.
  const bool level = std::any_of(chart.level.begin(), chart.level.end(), [](const auto& l) { return l.has_value(); });
  out << Columns(chart) << "\n<p class=\"legend\"><span><i class=\"sw sent\"></i>sent</span><span><i class=\"sw "
      << "refused\"></i>refused</span><span><i class=\"sw deferred\"></i>deferred</span>";
  if (level) out << "<span>orange line: " << (c.hasEvents ? "the rate in force" : "the rate the batch was last run with") << "</span>";
  out << "</p>\n<p class=\"note\">Each row is counted in the minute of its last answer. ";
  if (c.hasEvents) {
    out << "The gateway said \"too many\" <span data-pauses=\"" << c.pauses << "\">" << c.pauses << "</span> times"
        << (c.pauses > 0 ? " (the longest Retry-After " + Seconds(c.longestRetryAfter) + ")" : std::string())
        << "; deferred rows were sent again in <span data-deferred-rounds=\"" << c.deferredRounds << "\">"
        << c.deferredRounds << "</span> rounds; the run waited for its window <span data-window-waits=\""
        << c.windowWaits << "\">" << c.windowWaits << "</span> times"
        << (c.windowWaits > 0 ? " (" + Seconds(c.windowWaitSeconds) + " in all)" : std::string()) << ".</p>\n";
  } else {
    out << "This journal was written by an older release, which kept no record of the rate's changes or of the "
           "gateway's 429 and 503 answers, so they are not marked.</p>\n";
  }
  out << "</section>\n";
}

// 5. From send to delivered.
void ToDelivered(std::ostream& out, const Campaign& c) {
  out << "<section id=\"to-delivered\"><h2>From send to delivered</h2>\n";
  const std::vector<float>& v = c.toDelivered;
  if (v.empty()) {
    out << "<p class=\"note\">No row is known delivered yet (<code>zelsms batch-track</code> asks the gateway).</p>"
           "</section>\n";
    return;
  }
  // The nearest-rank percentile, read by position, so toDelivered must be in ascending order and
  // not empty. Of 5 values, the median is ceil(2.5) - 1, index 2, and the 90th percentile
  // ceil(4.5) - 1, index 4. Without the subtraction each would be one place too high.
  const auto rank = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - (q > 0 ? 1 : 0))]; };
  // The scale ends at the 99th percentile, so that a few very late deliveries do not squeeze the
  // rest into the first column. The floor of a millisecond keeps the division below from being by
  // zero when every time is 0.
  const double median = rank(0.5), p90 = rank(0.9), top = std::max<double>(rank(0.99), 0.001);
  constexpr std::size_t kBins = 24;
  ColumnChart chart;
  chart.title = "Delivered rows by the time from send to delivered";
  chart.series = {"hist"};
  chart.columns.assign(kBins, std::vector<std::size_t>(1, 0));
  for (const float s : v) {
    // With top at 48 s a bin spans 2 s, so 5 s goes to bin 2. A value at or above top would land
    // past the end, as 48 s gives 24, and is put in bin 23 instead; that is why the last label
    // says "and over".
    const auto bin = static_cast<std::size_t>(static_cast<double>(s) / top * kBins);
    ++chart.columns[std::min(bin, kBins - 1)][0];
  }
  chart.xLabels = {{0, "0"}, {kBins / 2, Seconds(top / 2)}, {kBins - 1, Seconds(top) + " and over"}};
  // The attributes carry whole seconds while the text picks its own unit, so a median of 0.85 s is
  // 1 in the attribute.
  out << "<p><span data-median-seconds=\"" << std::llround(median) << "\">median " << Seconds(median)
      << "</span>, <span data-p90-seconds=\"" << std::llround(p90) << "\">90th percentile " << Seconds(p90)
      << "</span>, over " << v.size() << " delivered rows.</p>\n"
      << Columns(chart) << "\n</section>\n";
}

// There is no default case, so a compiler that warns about unhandled enumerators can point to a
// Kind added later; until it has a text here, its rows show an empty note.
const char* KindText(Campaign::Kind kind) {
  switch (kind) {
    case Campaign::Kind::Refused: return "refused by the gateway (not sent; permanent until the row is changed)";
    case Campaign::Kind::NotSent: return "failed to send: nothing reached the gateway (temporary; the next run sends it again)";
    case Campaign::Kind::Unknown: return "unknown: the gateway may have it (not sent again unless --resend-unknown)";
    case Campaign::Kind::NotDelivered: return "sent, not delivered (the phone network's answer)";
  }
  return "";
}

// 6. Why rows failed, most frequent first.
void Reasons(std::ostream& out, const Campaign& c) {
  out << "<section id=\"reasons\"><h2>Failures and refusals by reason</h2>\n";
  if (c.reasons.empty()) {
    out << "<p class=\"note\">None.</p></section>\n";
    return;
  }
  out << "<table class=\"rows\"><tr><th>Reason</th><th class=\"n\">Rows</th><th>First rows of the file</th></tr>\n";
  // Written in the order the campaign holds them; nothing is sorted here, so the order in the
  // heading above depends on whoever filled c.reasons.
  for (const Campaign::Reason& r : c.reasons) {
    out << "<tr><td><strong>" << Escaped(Shortened(r.name.empty() ? "(no reason given)" : r.name, kCellCharacters))
        << "</strong>" << (r.description.empty() ? "" : ": " + Escaped(r.description)) << "<br><span class=\"note\">"
        << KindText(r.kind) << "</span></td><td class=\"n\">" << r.count << "</td><td>";
    for (const Campaign::Example& e : r.examples) {
      out << "line " << e.line << ", to " << Escaped(Shortened(e.to, 60)) << ": <q>"
          << Escaped(Shortened(e.message, kMessageCharacters)) << "</q><br>";
    }
    out << "</td></tr>\n";
  }
  out << "</table>\n";
  if (c.otherReasons > 0) {
    out << "<p class=\"note\">and " << c.otherReasons << " more rows under other reasons.</p>\n";
  }
  out << "</section>\n";
}

// 7. The rows to look at, bounded; all of them from the command line.
void ToCheck(std::ostream& out, const Campaign& c, const std::string& journal) {
  out << "<section id=\"to-check\"><h2>Rows to look at</h2>\n<p>Unknown, failed and refused rows: <span "
         "data-to-check=\""
      << c.toCheckTotal << "\">" << c.toCheckTotal << "</span>";
  // The total can exceed the rows held: with 250 to check and 100 held, the page says the first
  // 100 are shown and 150 more. The subtraction is unsigned, and this test is what keeps it from
  // wrapping.
  if (c.toCheckTotal > c.toCheck.size()) {
    out << ", the first " << c.toCheck.size() << " shown (<span data-not-shown=\"" << c.toCheckTotal - c.toCheck.size()
        << "\">" << c.toCheckTotal - c.toCheck.size() << "</span> more)";
  }
  // Quoted for the shell first and for HTML second: the browser undoes the escaping, so what a
  // person copies is the quoted path. The other order would put character references into the
  // command.
  out << ". All of them as CSV: <code>zelsms batch-report " << Escaped(ShellQuoted(journal))
      << " --csv --to-check</code></p>\n";
  if (c.toCheck.empty()) {
    out << "</section>\n";
    return;
  }
  out << "<table class=\"rows\"><tr><th class=\"n\">Line</th><th>Id</th><th>To</th><th>State</th><th>Status</th>"
         "<th>Reason</th><th>Delivery</th></tr>\n";
  for (const batch::ReportRow& row : c.toCheck) {
    const std::string_view name = row.status ? NameOf(static_cast<TSmsReturn>(*row.status)) : std::string_view();
    // The status by its name, else as its number when it has no name, else empty when the row has
    // no status at all.
    const std::string status = !name.empty() ? std::string(name) : row.status ? std::to_string(*row.status) : "";
    out << "<tr><td class=\"n\">" << row.line << "</td>" << Cell(row.id) << Cell(row.to) << Cell(std::string(batch::Name(row.state)))
        << Cell(status) << Cell(row.reason)
        << Cell(row.deliveryStates.empty() ? std::string(batch::Name(row.delivery))
                                           : std::string(batch::Name(row.delivery)) + ": " + row.deliveryStates)
        << "</tr>\n";
  }
  out << "</table></section>\n";
}

}  // namespace

// The caller's stream receives everything directly, so a failed write is left in the state of
// `out` for the caller to look at.
void WriteHtmlReport(std::ostream& out, const Campaign& campaign, const std::string& journal) {
  // Without a file setting, the journal's name becomes the title of the page.
  const std::string file = SettingOf(campaign, "file").value_or(journal);
  Head(out, BaseName(file));
  Identity(out, campaign, journal);
  Figures(out, campaign);
  Funnel(out, campaign);
  OverTime(out, campaign);
  ToDelivered(out, campaign);
  Reasons(out, campaign);
  ToCheck(out, campaign, journal);
  out << "<footer class=\"note\"><p>Written by zelsms batch-report --html.</p></footer>\n</body></html>\n";
}

}  // namespace zelsms::cli
