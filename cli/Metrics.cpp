/*
 * Keeps metric families and their series in memory and writes them out as text. The Make calls
 * find or create a series and return a small handle that points at its value and at the registry's
 * mutex, so handles must not outlive the registry. Updates through handles and the writing in
 * Text() take that same mutex. Refresh callbacks have a second mutex and run before the first is
 * taken, which lets them set gauges without deadlock.
 */
#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace zelsms::cli {

// Each count is for its own bucket alone; Text() does the adding up, so an observation touches one
// bucket.
struct HistogramData {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;  // one per bound, then the one past the last (+Inf)
  double sum = 0;
  std::uint64_t count = 0;
};

namespace {

// The values index kTypeNames, so both lists must keep the same order.
enum Type { kCounter, kGauge, kHistogram };
constexpr const char* kTypeNames[] = {"counter", "gauge", "histogram"};

// Takes 1 to 64 characters, with no digit first: "sent" and "http2" pass, "2xx" and "Sent" do not.
bool IsWord(const std::string& text, bool allowColon) {
  if (text.empty() || text.size() > 64) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || c == '_' || (allowColon && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// # HELP text: a backslash and a line break are the two characters the format escapes there.
std::string EscapedHelp(const std::string& help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// {a="x",b="y"}, with `extra` (a histogram's le) last; nothing when there are no labels.
std::string LabelText(const std::vector<Label>& labels, const std::string& extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    if (out.size() > 1) out += ',';
    // Values are words (checked when made), so nothing in them needs escaping.
    out += name + "=\"" + value + '"';
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + '}';
}

void CheckLabels(const std::string& family, const std::vector<Label>& labels) {
  for (const auto& [name, value] : labels) {
    // "le" belongs to the histogram's own bucket lines, and Prometheus reserves names that begin
    // with two underscores.
    if (!IsWord(name, false) || name == "le" || name.rfind("__", 0) == 0)
      throw MetricsError("metric " + family + ": a label named '" + name + "' is not allowed");
    // The value is not shown: it is the very thing that may not be a word of ours.
    if (!IsWord(value, false)) throw MetricsError("metric " + family + ": label " + name + " has a value that is not a word");
  }
}

}  // namespace

struct Metrics::Family {
  std::string name;
  std::string help;
  Type type = kCounter;
  struct Series {
    std::vector<Label> labels;
    double value = 0;
    HistogramData histogram;
  };
  // Held by pointer so that a series stays at its address when the vector grows; handles keep raw
  // pointers into it.
  std::vector<std::unique_ptr<Series>> series;

  // The caller holds the registry's lock. Labels are compared in order, so the same pairs in
  // another order make another series.
  Series& SeriesOf(const std::vector<Label>& labels) {
    for (auto& one : series)
      if (one->labels == labels) return *one;
    series.push_back(std::make_unique<Series>());
    series.back()->labels = labels;
    return *series.back();
  }
};

std::string MetricNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double is exact and fits a long long, so 3.0 is written "3"; 0.25 goes on
  // to to_chars, whose shortest form fits the 32 characters.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void Counter::Add(double amount) {
  // Written as a negation so that NaN, which compares false with everything, is dropped along with
  // zero and negative amounts.
  if (!(amount > 0)) return;
  const std::lock_guard<std::mutex> hold(*_lock);
  *_value += amount;
}

double Counter::Value() const {
  const std::lock_guard<std::mutex> hold(*_lock);
  return *_value;
}

void Gauge::Set(double value) {
  const std::lock_guard<std::mutex> hold(*_lock);
  *_value = value;
}

double Gauge::Value() const {
  const std::lock_guard<std::mutex> hold(*_lock);
  return *_value;
}

void Histogram::Observe(double value) {
  // A single NaN would turn the sum into NaN for good.
  if (std::isnan(value)) return;
  const std::lock_guard<std::mutex> hold(*_lock);
  const auto& bounds = _data->bounds;
  // The first bucket whose upper bound holds the value ("le": less than or equal).
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  // With bounds {0.1, 0.5}, 0.5 lands in index 1 and 0.7 in index 2, the extra slot past the last
  // bound.
  ++_data->counts[static_cast<std::size_t>(bucket)];
  _data->sum += value;
  ++_data->count;
}

std::size_t Histogram::Count() const {
  const std::lock_guard<std::mutex> hold(*_lock);
  return static_cast<std::size_t>(_data->count);
}

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

// Call with _lock held. The checks come before the push, so a refused name leaves no family
// behind; a later call's help text is ignored in favour of the first.
Metrics::Family& Metrics::FamilyOf(const std::string& name, const std::string& help, int type) {
  if (!IsWord(name, true)) throw MetricsError("'" + name + "' is not a metric name");
  const bool suffixed = EndsWith(name, "_total");
  // Throws when exactly one of the two holds: a gauge named "x_total" or a counter named "x".
  if ((type == kCounter) != suffixed)
    throw MetricsError("metric " + name + ": only a counter's name ends in _total, and every counter's does");
  for (auto& family : _families) {
    if (family->name != name) continue;
    if (family->type != type) throw MetricsError("metric " + name + " is made again as another type");
    return *family;
  }
  _families.push_back(std::make_unique<Family>());
  Family& family = *_families.back();
  family.name = name;
  family.help = help;
  family.type = static_cast<Type>(type);
  return family;
}

Counter Metrics::MakeCounter(const std::string& name, const std::string& help, const std::vector<Label>& labels) {
  CheckLabels(name, labels);
  const std::lock_guard<std::mutex> hold(_lock);
  return Counter(_lock, FamilyOf(name, help, kCounter).SeriesOf(labels).value);
}

Gauge Metrics::MakeGauge(const std::string& name, const std::string& help, const std::vector<Label>& labels) {
  CheckLabels(name, labels);
  const std::lock_guard<std::mutex> hold(_lock);
  return Gauge(_lock, FamilyOf(name, help, kGauge).SeriesOf(labels).value);
}

Histogram Metrics::MakeHistogram(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                                 const std::vector<Label>& labels) {
  CheckLabels(name, labels);
  // The sort test lets equal neighbours through, so adjacent_find refuses those. Infinity is
  // refused because Text() writes the +Inf bucket itself.
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() ||
      !std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); }))
    throw MetricsError("metric " + name + ": a histogram's bounds must be finite and rise");
  const std::lock_guard<std::mutex> hold(_lock);
  auto& series = FamilyOf(name, help, kHistogram).SeriesOf(labels);
  auto& data = series.histogram;
  // Empty counts mark a series just made, since a set-up one has at least two slots. Later calls
  // must bring equal bounds, as the counts already gathered are tied to them.
  if (data.counts.empty()) {
    data.bounds = bounds;
    data.counts.assign(bounds.size() + 1, 0);
  } else if (data.bounds != bounds) {
    throw MetricsError("metric " + name + " is made again with other bounds");
  }
  return Histogram(_lock, data);
}

void Metrics::OnScrape(std::function<void()> refresh) {
  const std::lock_guard<std::mutex> hold(_refreshLock);
  _refreshers.push_back(std::move(refresh));
}

std::string Metrics::Text() const {
  {
    // Held while the callbacks run, so scrapes refresh one at a time. A callback must not call
    // OnScrape() or Text() on this registry, as the mutex is not recursive; an exception from one
    // leaves Text() with nothing written.
    const std::lock_guard<std::mutex> hold(_refreshLock);
    for (const auto& refresh : _refreshers) refresh();
  }
  std::ostringstream out;
  // Held for the whole output, so a histogram's buckets, sum and count agree with each other.
  const std::lock_guard<std::mutex> hold(_lock);
  for (const auto& family : _families) {
    out << "# HELP " << family->name << ' ' << EscapedHelp(family->help) << '\n';
    out << "# TYPE " << family->name << ' ' << kTypeNames[family->type] << '\n';
    for (const auto& series : family->series) {
      if (family->type != kHistogram) {
        out << family->name << LabelText(series->labels) << ' ' << MetricNumber(series->value) << '\n';
        continue;
      }
      const auto& data = series->histogram;
      // Turns separate counts into running totals: counts {2, 3, 1} are written as 2, 5 and 6, and
      // the last, under +Inf, equals the _count line.
      std::uint64_t below = 0;
      for (std::size_t i = 0; i <= data.bounds.size(); ++i) {
        below += data.counts[i];
        const std::string le = i < data.bounds.size() ? MetricNumber(data.bounds[i]) : "+Inf";
        out << family->name << "_bucket" << LabelText(series->labels, "le=\"" + le + '"') << ' ' << below << '\n';
      }
      out << family->name << "_sum" << LabelText(series->labels) << ' ' << MetricNumber(data.sum) << '\n';
      out << family->name << "_count" << LabelText(series->labels) << ' ' << data.count << '\n';
    }
  }
  return out.str();
}

}  // namespace zelsms::cli
