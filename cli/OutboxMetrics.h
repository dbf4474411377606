// What `zelsms serve` counts of itself, as Prometheus metrics: an OutboxObserver that the
// service reports to (rows claimed, each outcome, delivery changes, the rate in force, the
// time from insert to answer and of each gateway exchange), and the gauges of its state that
// are read when scraped (the queue's depth by state, the lease's age and health). No label
// carries a number or a text: states are the batch's own names.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <zelsms/batch/Outbox.h>
#include <zelsms/batch/RowState.h>

#include "Metrics.h"

namespace zelsms::cli {

// What the service reads of itself at scrape time.
struct ServiceReading {
  std::vector<std::pair<batch::RowState, std::size_t>> depth;
  bool holdsLease = false;
  bool writable = false;
  double leaseAgeSeconds = 0;
};

class OutboxMetrics final : public batch::OutboxObserver {
 public:
  // Makes its metrics in `metrics` (which must outlive it); the rate in force starts at
  // `rate` (0: no limit).
  OutboxMetrics(Metrics& metrics, double rate);

  void Claimed(std::size_t rows) override;
  void Finished(batch::RowState state, double queuedSeconds, double exchangeSeconds) override;
  void DeliveryChanged(std::size_t count) override;
  void RateInForce(double perSecond) override;

  // Sets the gauges of the service's state; a reading without a depth leaves the depth's.
  void Read(const ServiceReading& reading);
  // A scrape could not read the queue's depth.
  void DepthUnread();

 private:
  Metrics& _metrics;
  Counter _claimed;
  std::vector<std::pair<batch::RowState, Counter>> _finished;  // one per state a row ends an attempt in
  Counter _deliveryChanges;
  Counter _depthUnread;
  Histogram _queued;
  Histogram _exchange;
  Gauge _rate;
  Gauge _leaseAge;
  Gauge _holdsLease;
  Gauge _writable;
};

}  // namespace zelsms::cli
