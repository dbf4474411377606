// Charts for the campaign report as inline SVG, written as text: no script, no font or
// picture from elsewhere, integer coordinates (no locale's decimal separator), and every label
// escaped. Colours come from CSS classes that the page defines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelsms::cli {

// Horizontal bars, longest value the full width, each with its label on the left and its
// count written at its end.
struct Bar {
  std::string label;
  std::size_t value = 0;
  std::string cssClass;
};
[[nodiscard]] std::string BarChart(const std::string& title, const std::vector<Bar>& bars);

// Columns of stacked values, one stack a column, series in the order of `series`.
struct ColumnChart {
  std::string title;
  std::vector<std::string> series;                  // each series' CSS class
  std::vector<std::vector<std::size_t>> columns;    // per column, one value per series
  std::vector<std::pair<std::size_t, std::string>> xLabels;  // a column and the label under it
  // A level drawn across the chart (as the rate in force), with its label; per column, so it
  // may change along the chart (nullopt where there is none).
  std::vector<std::optional<double>> level;
  std::string levelLabel;
  std::vector<std::size_t> marks;  // columns marked above the chart (the gateway said "too many")
  std::string marksLabel;
};
[[nodiscard]] std::string Columns(const ColumnChart& chart);

}  // namespace zelsms::cli
