// A small registry of Prometheus metrics, written out in the text exposition format
// (version 0.0.4) for a scraper's GET /metrics: counters, gauges and histograms, each family
// with its # HELP and # TYPE lines, its series in the order they were made.
//
// Label values are names from the program's own vocabulary ("pending", "sent"), never data:
// a value that is not a short lower-case word is refused, so that no phone number or message
// text can reach a label by accident. Every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelsms::cli {

// A metric made against the rules above: a bad name, a counter not ending "_total", a label
// value that is not a word, the same name made again as another type.
class MetricsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One label of a series: its name and its value, both words of [a-z_][a-z0-9_]*.
using Label = std::pair<std::string, std::string>;

class Metrics;

// A series that only goes up; Add() of a negative amount is ignored, as a counter must not fall.
class Counter {
 public:
  void Add(double amount = 1);
  [[nodiscard]] double Value() const;

 private:
  friend class Metrics;
  Counter(std::mutex& lock, double& value) : _lock(&lock), _value(&value) {}
  std::mutex* _lock;
  double* _value;
};

// A series that is set to what it measures now.
class Gauge {
 public:
  void Set(double value);
  [[nodiscard]] double Value() const;

 private:
  friend class Metrics;
  Gauge(std::mutex& lock, double& value) : _lock(&lock), _value(&value) {}
  std::mutex* _lock;
  double* _value;
};

struct HistogramData;

// Observations counted into buckets by their upper bounds (cumulative, as Prometheus reads
// them, with +Inf last), with their sum and count.
class Histogram {
 public:
  void Observe(double value);
  [[nodiscard]] std::size_t Count() const;

 private:
  friend class Metrics;
  Histogram(std::mutex& lock, HistogramData& data) : _lock(&lock), _data(&data) {}
  std::mutex* _lock;
  HistogramData* _data;
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series of family `name` with `labels`, made on first call (with `help` for the
  // family's # HELP line) and the same series on every later call. Raise MetricsError as
  // described above; a counter's name must end in "_total", a histogram's bounds must rise.
  [[nodiscard]] Counter MakeCounter(const std::string& name, const std::string& help,
                                    const std::vector<Label>& labels = {});
  [[nodiscard]] Gauge MakeGauge(const std::string& name, const std::string& help,
                                const std::vector<Label>& labels = {});
  [[nodiscard]] Histogram MakeHistogram(const std::string& name, const std::string& help,
                                        const std::vector<double>& bounds, const std::vector<Label>& labels = {});

  // Called at the start of every Text(), outside the registry's lock, so that a gauge that
  // reads a state (a queue's depth) is read when it is scraped and not polled meanwhile.
  void OnScrape(std::function<void()> refresh);

  // Every family in the text format, ending in a newline.
  [[nodiscard]] std::string Text() const;

  // ---- implementation details
 private:
  struct Family;
  Family& FamilyOf(const std::string& name, const std::string& help, int type);

  mutable std::mutex _lock;
  std::vector<std::unique_ptr<Family>> _families;
  mutable std::mutex _refreshLock;
  std::vector<std::function<void()>> _refreshers;
};

// A number as the text format writes it: integers without a point, others in the shortest
// form that reads back the same, "+Inf", "-Inf" and "NaN" as Prometheus spells them.
[[nodiscard]] std::string MetricNumber(double value);

}  // namespace zelsms::cli
