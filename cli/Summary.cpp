#include "Summary.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "Printable.h"

namespace zelsms::cli {

using json = nlohmann::ordered_json;
using batch::RowState;

void PrintSummary(const Console& console, const GlobalOptions& global, const batch::Counts& counts,
                  const batch::DeliveryCounts* delivery, std::size_t skipped,
                  const std::vector<batch::CampaignSender>* senders) {
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (global.json) {
    json line{{"total", counts.Total()},
                      {"sent", counts.Of(RowState::Sent)},
                      {"refused", counts.Of(RowState::Refused)},
                      {"failed", counts.Of(RowState::Failed)},
                      {"unknown", unknown},
                      {"pending", counts.Of(RowState::Pending)},
                      {"deferred", counts.Of(RowState::Deferred)},
                      {"excluded", counts.Of(RowState::Excluded)},
                      {"parts", counts.sentParts}};
    if (delivery) {
      line["delivery"] = {{"delivered", delivery->delivered},
                          {"failed", delivery->failed},
                          {"pending", delivery->pending},
                          {"expired", delivery->expired}};
      line["failedBy"] = delivery->failedBy;
    }
    if (senders && !senders->empty()) {
      json each = json::array();
      for (const batch::CampaignSender& s : *senders) {
        each.push_back({{"id", s.id}, {"host", s.host}, {"pid", s.pid}, {"started", s.started}, {"sent", s.sent},
                        {"alive", s.alive}, {"standing", s.Standing()}});
      }
      line["senders"] = std::move(each);
    }
    console.out << JsonForTerminal(line.dump()) << '\n';
    return;
  }
  console.out << "total    " << counts.Total() << "\nsent     " << counts.Of(RowState::Sent) << "\nrefused  "
              << counts.Of(RowState::Refused) << "\nfailed   " << counts.Of(RowState::Failed) << "\nunknown  " << unknown
              << "\npending  " << counts.Of(RowState::Pending) << "\ndeferred " << counts.Of(RowState::Deferred)
              << "\nexcluded " << counts.Of(RowState::Excluded) << "\nparts    " << counts.sentParts << '\n';
  if (delivery) {
    console.out << "delivery delivered " << delivery->delivered << ", failed " << delivery->failed;
    if (!delivery->failedBy.empty()) {
      std::string reasons;
      for (const auto& [reason, n] : delivery->failedBy) reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(n);
      console.out << " (" << reasons << ")";
    }
    console.out << ", pending " << delivery->pending << ", expired " << delivery->expired << '\n';
  }
  // The host is as each sender gave it: shown so that no terminal takes it for a command.
  for (const batch::CampaignSender& s : senders ? *senders : std::vector<batch::CampaignSender>()) {
    console.out << "sender   " << Printable(s.host) << " process " << s.pid << ": " << s.sent << " sent, "
                << s.Standing() << " (joined " << s.started << ")\n";
  }
  if (skipped > 0) console.out << "skipped  " << skipped << (skipped == 1 ? " bad row" : " bad rows") << " of the file\n";
}

}  // namespace zelsms::cli
