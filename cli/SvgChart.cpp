/*
 * Builds two kinds of chart by appending SVG elements to one string, in drawing order, so later
 * elements lie over earlier ones. Small helpers write the text, rectangles and opening tag, and
 * each chart function first finds its largest value, scales everything to it and then closes the
 * svg element. Bars grow to the right on a scale set by the largest bar; columns stack upwards
 * under an axis rounded up to an even figure, with the level line and marks drawn on top.
 */
#include "SvgChart.h"

#include <algorithm>
#include <cmath>

#include "Html.h"

namespace zelsms::cli {
namespace {

std::string N(long long value) { return std::to_string(value); }

// Only `text` is escaped; `anchor` and `cssClass` go in as they are, so pass fixed names for them.
std::string Text(long long x, long long y, const std::string& text, const char* anchor, const char* cssClass) {
  return "<text x=\"" + N(x) + "\" y=\"" + N(y) + "\" text-anchor=\"" + anchor + "\" class=\"" + cssClass + "\">" +
         Escaped(text) + "</text>";
}

std::string Rect(long long x, long long y, long long w, long long h, const std::string& cssClass) {
  return "<rect x=\"" + N(x) + "\" y=\"" + N(y) + "\" width=\"" + N(w) + "\" height=\"" + N(h) + "\" class=\"" +
         Escaped(cssClass) + "\"/>";
}

// Leaves the svg element open: the caller must append "</svg>".
std::string Open(long long width, long long height, const std::string& title) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" viewBox=\"0 0 " + N(width) + " " + N(height) +
         "\" width=\"" + N(width) + "\" height=\"" + N(height) + "\"><title>" + Escaped(title) + "</title>";
}

// A round number at or above `value` (1, 2 or 5 times a power of ten) for an axis' top.
double AxisTop(double value) {
  // Zero has no logarithm, and a top of 0 would make the column chart divide by zero.
  if (value <= 0) return 1;
  // For 37 the power is 10, and of the steps 10, 20 and 50 the first that reaches it is 50.
  const double power = std::pow(10, std::floor(std::log10(value)));
  for (const double step : {1.0, 2.0, 5.0, 10.0}) {
    if (value <= step * power) return step * power;
  }
  return 10 * power;
}

}  // namespace

std::string BarChart(const std::string& title, const std::vector<Bar>& bars) {
  constexpr long long kLabel = 120, kBar = 420, kCount = 110, kRow = 34, kHeight = 24;
  const long long width = kLabel + kBar + kCount, height = kRow * static_cast<long long>(bars.size()) + 8;
  // Starting at 1 keeps the division below defined when there are no bars or all are zero.
  std::size_t most = 1;
  for (const Bar& bar : bars) most = std::max(most, bar.value);
  std::string svg = Open(width, height, title);
  long long y = 4;
  for (const Bar& bar : bars) {
    // A nonzero bar is at least 2 wide, so 1 beside 1000 (420 * 1 / 1000 rounds to 0) still shows;
    // 50 beside 200 gives 105.
    const long long length = std::max<long long>(
        bar.value > 0 ? 2 : 0, std::llround(static_cast<double>(kBar) * static_cast<double>(bar.value) / static_cast<double>(most)));
    svg += Text(kLabel - 8, y + 17, bar.label, "end", "label");
    svg += Rect(kLabel, y, length, kHeight, bar.cssClass);
    svg += Text(kLabel + length + 6, y + 17, std::to_string(bar.value), "start", "count");
    y += kRow;
  }
  return svg + "</svg>";
}

std::string Columns(const ColumnChart& chart) {
  constexpr long long kLeft = 56, kTop = 22, kPlot = 200, kBottom = 40, kWidth = 720;
  const long long plotWidth = kWidth - kLeft - 12;
  // At least 1, since xOf divides by it even when there are no columns.
  const std::size_t n = std::max<std::size_t>(chart.columns.size(), 1);
  double most = 0;
  for (const auto& column : chart.columns) {
    std::size_t sum = 0;
    for (const std::size_t v : column) sum += v;
    most = std::max(most, static_cast<double>(sum));
  }
  // The level shares the columns' axis, so it must count towards the top or its line could leave
  // the plot.
  for (const auto& level : chart.level) {
    if (level) most = std::max(most, *level);
  }
  const double top = AxisTop(most);
  // SVG's y grows downwards: 0 maps to 222, the base line, and `top` to 22.
  const auto yOf = [&](double v) { return kTop + kPlot - std::llround(kPlot * v / top); };
  // Left edge of column k; k = n gives the plot's right edge. Rounding each edge, not a width,
  // stops errors adding up: three columns have edges 56, 273, 491 and 708.
  const auto xOf = [&](std::size_t k) { return kLeft + std::llround(static_cast<double>(plotWidth) * static_cast<double>(k) / static_cast<double>(n)); };
  std::string svg = Open(kWidth, kTop + kPlot + kBottom, chart.title);
  svg += "<line x1=\"" + N(kLeft) + "\" y1=\"" + N(kTop + kPlot) + "\" x2=\"" + N(kLeft + plotWidth) + "\" y2=\"" +
         N(kTop + kPlot) + "\" class=\"axis\"/>";
  svg += "<line x1=\"" + N(kLeft) + "\" y1=\"" + N(kTop) + "\" x2=\"" + N(kLeft) + "\" y2=\"" + N(kTop + kPlot) +
         "\" class=\"axis\"/>";
  svg += Text(kLeft - 6, kTop + 4, std::to_string(std::llround(top)), "end", "tick");
  svg += Text(kLeft - 6, kTop + kPlot + 4, "0", "end", "tick");
  for (std::size_t k = 0; k < chart.columns.size(); ++k) {
    // Up to 60 columns a one-unit gap parts neighbours; beyond that they touch, and none is
    // narrower than 1.
    const long long x = xOf(k), w = std::max<long long>(1, xOf(k + 1) - x - (n <= 60 ? 1 : 0));
    double base = 0;
    for (std::size_t s = 0; s < chart.columns[k].size() && s < chart.series.size(); ++s) {
      const double v = static_cast<double>(chart.columns[k][s]);
      if (v <= 0) continue;
      // Both edges come from running sums, so a segment starts exactly where the one below it
      // ended.
      const long long y1 = yOf(base + v), y0 = yOf(base);
      svg += Rect(x, y1, w, std::max<long long>(1, y0 - y1), chart.series[s]);
      base += v;
    }
  }
  // The level as steps: flat while it holds, a rise or fall where it changes.
  std::string points;
  for (std::size_t k = 0; k < chart.level.size() && k < chart.columns.size(); ++k) {
    if (!chart.level[k]) continue;
    // Two points at one height span the column; the next column starts at the same x, so a change
    // draws a vertical stroke.
    const long long y = yOf(*chart.level[k]);
    points += N(xOf(k)) + "," + N(y) + " " + N(xOf(k + 1)) + "," + N(y) + " ";
  }
  if (!points.empty()) {
    points.pop_back();
    svg += "<polyline points=\"" + points + "\" class=\"level\"/>";
    svg += Text(kLeft + plotWidth, kTop - 8, chart.levelLabel, "end", "level-label");
  }
  for (const std::size_t k : chart.marks) {
    if (k >= n) continue;
    // A triangle centred on the column, its tip pointing down into the plot.
    const long long x = (xOf(k) + xOf(k + 1)) / 2;
    svg += "<path d=\"M" + N(x - 4) + " " + N(kTop - 2) + " L" + N(x + 4) + " " + N(kTop - 2) + " L" + N(x) + " " +
           N(kTop + 6) + " Z\" class=\"mark\"/>";
  }
  if (!chart.marks.empty()) svg += Text(kLeft, kTop - 8, chart.marksLabel, "start", "mark-label");
  for (const auto& [k, label] : chart.xLabels) {
    // The first and last labels are aligned to the plot's edges so that they extend inwards; the
    // others are centred under their column.
    const char* anchor = k == 0 ? "start" : k + 1 >= n ? "end" : "middle";
    const long long x = k == 0 ? xOf(0) : k + 1 >= n ? xOf(n) : (xOf(k) + xOf(k + 1)) / 2;
    svg += Text(x, kTop + kPlot + 18, label, anchor, "tick");
  }
  return svg + "</svg>";
}

}  // namespace zelsms::cli
