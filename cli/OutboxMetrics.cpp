#include "OutboxMetrics.h"

#include <string>

namespace zelsms::cli {
namespace {

using batch::RowState;

// The states a row's attempt ends in, each with a counter of its own: the ones a scraper
// alerts on (unknown, refused) are then one name each, not a label to filter.
constexpr struct {
  RowState state;
  const char* name;
  const char* help;
} kOutcomes[] = {
    {RowState::Sent, "zelsms_outbox_sent_total", "Rows the gateway took."},
    {RowState::Refused, "zelsms_outbox_refused_total", "Rows refused, by the gateway or as unsendable; never retried."},
    {RowState::Deferred, "zelsms_outbox_deferred_total", "Rows the gateway said \"not now\" to; due again later."},
    {RowState::Unknown, "zelsms_outbox_unknown_total",
     "Rows that may have reached the gateway with no readable answer; never resent by the service."},
    {RowState::Failed, "zelsms_outbox_failed_total", "Attempts that reached no gateway; retried."},
    {RowState::Excluded, "zelsms_outbox_excluded_total", "Rows whose every recipient is on an exclusion list."},
};

// From a commit to the answer: milliseconds on a quiet loopback, up to an hour for a row held
// by the window or a deferral.
const std::vector<double> kQueuedBounds = {0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 3600};
// One request and its answer, up to the client's time-outs.
const std::vector<double> kExchangeBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace

OutboxMetrics::OutboxMetrics(Metrics& metrics, double rate)
    : _metrics(metrics),
      _claimed(metrics.MakeCounter("zelsms_outbox_claimed_total", "Rows claimed by this service.")),
      _deliveryChanges(metrics.MakeCounter("zelsms_outbox_delivery_changes_total",
                                           "Recipients whose delivery class or state changed.")),
      _depthUnread(metrics.MakeCounter("zelsms_outbox_depth_read_failures_total",
                                       "Scrapes that could not read the queue's depth (the last one read is shown).")),
      _queued(metrics.MakeHistogram("zelsms_outbox_queued_seconds",
                                    "Seconds from a row's insert to the end of its gateway exchange.", kQueuedBounds)),
      _exchange(metrics.MakeHistogram("zelsms_gateway_exchange_seconds", "Seconds of one send request and its answer.",
                                      kExchangeBounds)),
      _rate(metrics.MakeGauge("zelsms_outbox_rate_per_second", "Sends a second allowed now; 0 when unlimited.")),
      _leaseAge(metrics.MakeGauge("zelsms_outbox_lease_age_seconds",
                                  "Seconds since the service last renewed its lease (or took its lock).")),
      _holdsLease(metrics.MakeGauge("zelsms_outbox_lease_held", "1 while the service holds its lease or lock.")),
      _writable(metrics.MakeGauge("zelsms_outbox_store_writable", "1 while the queue's store takes writes.")) {
  for (const auto& outcome : kOutcomes) _finished.emplace_back(outcome.state, metrics.MakeCounter(outcome.name, outcome.help));
  _rate.Set(rate);
  // Every state shows from the first scrape, at 0, so that a rate() over it has a start.
  for (std::size_t i = 0; i < batch::kRowStates; ++i) {
    (void)metrics.MakeGauge("zelsms_outbox_rows", "Rows in the queue by state.",
                            {{"state", std::string(batch::Name(static_cast<RowState>(i)))}});
  }
}

void OutboxMetrics::Claimed(std::size_t rows) { _claimed.Add(static_cast<double>(rows)); }

void OutboxMetrics::Finished(RowState state, double queuedSeconds, double exchangeSeconds) {
  for (auto& [known, counter] : _finished) {
    if (known == state) counter.Add();
  }
  // A row refused before any exchange has no gateway time to count.
  if (exchangeSeconds > 0) {
    _exchange.Observe(exchangeSeconds);
    _queued.Observe(queuedSeconds);
  }
}

void OutboxMetrics::DeliveryChanged(std::size_t count) { _deliveryChanges.Add(static_cast<double>(count)); }

void OutboxMetrics::RateInForce(double perSecond) { _rate.Set(perSecond); }

void OutboxMetrics::DepthUnread() { _depthUnread.Add(); }

void OutboxMetrics::Read(const ServiceReading& reading) {
  for (const auto& [state, rows] : reading.depth) {
    _metrics.MakeGauge("zelsms_outbox_rows", "Rows in the queue by state.", {{"state", std::string(batch::Name(state))}})
        .Set(static_cast<double>(rows));
  }
  _leaseAge.Set(reading.leaseAgeSeconds);
  _holdsLease.Set(reading.holdsLease ? 1 : 0);
  _writable.Set(reading.writable ? 1 : 0);
}

}  // namespace zelsms::cli
