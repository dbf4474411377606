// Delivery tracking of an outbox: the sent rows' gateway ids not final yet, asked about many
// a request, each answer written in one transaction (a row of several recipients rolled up).
#include <algorithm>

#include <zelsms/Answers.h>
#include <zelsms/DeliveryClass.h>
#include <zelsms/IdList.h>

#include "OutboxState.h"
#include "zelsms/batch/Delivery.h"

namespace zelsms::batch {

// Runs one pass: reads a bounded batch of open deliveries, asks about them a slice at a time, and
// classes each answer by its status and the row's age. Only rows whose state name changed or whose
// class is no longer pending are written, slice by slice, so what earlier slices recorded stands
// when a later one ends the pass. A stop request is noticed between slices, not during one.
// Returns how many writes were recorded.
std::size_t Outbox::TrackPass(DeliverySource& delivery, StopToken stop, OutboxObserver& observer) {
  State& s = *_state;
  if (!s.tracking) s.tracking = s.main->Another();
  constexpr std::size_t kMostRequests = 50;  // a pass's share; the rest wait for the next
  const std::vector<OutboxDelivery> open = s.tracking->OpenDeliveries(s.plan.idsPerRequest * kMostRequests);
  const double giveUp = std::chrono::duration<double>(s.plan.giveUpAfter).count();
  std::size_t changed = 0;
  // With 100 ids a request and 250 open rows, the slices start at 0, 100 and 200, and the last
  // holds 50.
  for (std::size_t first = 0; first < open.size() && !stop.Requested(); first += s.plan.idsPerRequest) {
    const std::vector<OutboxDelivery> some(open.begin() + static_cast<std::ptrdiff_t>(first),
                                           open.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(open.size(), first + s.plan.idsPerRequest)));
    std::vector<std::int64_t> ids;
    for (const OutboxDelivery& d : some) ids.push_back(d.zelId);
    const Exchange exchange = delivery.Ask(JoinZelIds(ids));
    if (exchange.answer.empty()) break;  // no answer: asked again on the next pass
    std::vector<DeliveryState> states;
    try {
      states = ParseDeliveryStates(exchange.answer);
    } catch (const AnswerError&) {
      break;
    }
    // States are matched to rows by position alone, so a differing count could give a row
    // another's state.
    if (StateCountMismatch(states.size(), some.size())) break;
    std::vector<OutboxStore::DeliveryWrite> writes;
    for (std::size_t k = 0; k < some.size(); ++k) {
      const OutboxDelivery& d = some[k];
      const auto status = static_cast<TSmsStatus>(states[k].value);
      const auto age = std::chrono::milliseconds(static_cast<std::int64_t>(d.sinceSent * 1000));
      const DeliveryClass cls = DeliveryClassOf(status, age);
      RowDelivery rowDelivery = cls == DeliveryClass::Delivered ? RowDelivery::Delivered
                                : cls == DeliveryClass::Failed  ? RowDelivery::Failed
                                                                : RowDelivery::Pending;
      // Age expires only what is still pending: a delivered or failed answer stands however late
      // it comes.
      if (rowDelivery == RowDelivery::Pending && d.sinceSent >= giveUp) rowDelivery = RowDelivery::Expired;
      const std::string_view named = NameOf(status);
      const std::string stateName = named.empty() ? std::to_string(states[k].value) : std::string(named);
      // An expired row is written even when its state name is unchanged.
      if (stateName == d.state && rowDelivery == RowDelivery::Pending) continue;
      writes.push_back({d, states[k].value, std::string(Name(rowDelivery)), stateName});
    }
    if (writes.empty()) continue;
    s.tracking->RecordDeliveries(writes);
    changed += writes.size();
    observer.DeliveryChanged(writes.size());
  }
  return changed;
}

}  // namespace zelsms::batch
