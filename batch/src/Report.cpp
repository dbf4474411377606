#include "zelsms/batch/Report.h"

#include "JournalStore.h"

#include <zelsms/Answers.h>
#include <zelsms/IsoDateTime.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace zelsms::batch {

JournalReport::JournalReport(const std::string& path, const std::string& campaign, const std::string& schema)
    : _journal(OpenForReport({path, campaign, schema}, _live)) {}

JournalReport::~JournalReport() = default;

Counts JournalReport::Totals() {
  Counts counts = _journal->Totals();
  // With no live run, nobody will finish a row still in Sending, so its outcome is unknown: 2
  // Unknown and 3 Sending become 5 and 0. The addition must come before the count is cleared.
  if (!_live) {
    counts.byState[static_cast<std::size_t>(RowState::Unknown)] += counts.Of(RowState::Sending);
    counts.byState[static_cast<std::size_t>(RowState::Sending)] = 0;
  }
  return counts;
}

void JournalReport::ForEachRow(const std::function<void(const ReportRow&)>& each) { _journal->ForEachRow(each, !_live); }

DeliveryCounts JournalReport::Deliveries() {
  DeliveryCounts counts;
  _journal->ForEachRow([&](const ReportRow& row) { counts.Add(row.delivery, row.failedReason); }, false);
  return counts;
}

std::vector<std::pair<std::string, std::string>> JournalReport::Settings() { return _journal->Settings(); }

std::vector<std::pair<std::string, std::size_t>> JournalReport::Senders() { return _journal->Senders(); }
std::vector<CampaignSender> JournalReport::CampaignSenders() { return _journal->CampaignSenders(); }

std::pair<std::string, std::string> JournalReport::RowText(std::size_t row) { return _journal->RowText(row); }

bool JournalReport::KeepsEvents() const { return _journal->KeepsEvents(); }

void JournalReport::ForEachEvent(const std::function<void(const JournalEvent&)>& each) {
  _journal->ForEachEvent(each);
}


namespace {

using Reasons = std::map<std::pair<Campaign::Kind, std::string>, Campaign::Reason>;

// The TSmsStatus a name stands for (the failed reason holds its name, or its number).
std::optional<TSmsStatus> StatusNamed(const std::string& name) {
  // Built once, on first use, by asking for the name of each value from 0 to 255. Values without a
  // name are left out, so a reason held as a number finds nothing here and gets no description.
  static const std::map<std::string, int, std::less<>> byName = [] {
    std::map<std::string, int, std::less<>> names;
    for (int value = 0; value < 256; ++value) {
      const std::string_view named = NameOf(static_cast<TSmsStatus>(value));
      if (!named.empty()) names.emplace(std::string(named), value);
    }
    return names;
  }();
  if (const auto it = byName.find(name); it != byName.end()) return static_cast<TSmsStatus>(it->second);
  return std::nullopt;
}

// The reason a row to check is grouped under, and the gateway's words for it.
std::optional<std::pair<Campaign::Kind, std::string>> ReasonOf(const ReportRow& row) {
  // Gives a reason for exactly the rows that NeedsCheck picks; the two must change together, or a
  // row would be counted as one to check and appear under no reason. A refusal goes by its
  // status's name, by the number if it has none, or by the stored reason if there is no status.
  switch (row.state) {
    case RowState::Refused:
      if (row.status) {
        const std::string_view name = NameOf(static_cast<TSmsReturn>(*row.status));
        return std::make_pair(Campaign::Kind::Refused, name.empty() ? std::to_string(*row.status) : std::string(name));
      }
      return std::make_pair(Campaign::Kind::Refused, row.reason);
    case RowState::Failed: return std::make_pair(Campaign::Kind::NotSent, row.reason);
    case RowState::Unknown:
    case RowState::Sending: return std::make_pair(Campaign::Kind::Unknown, row.reason);
    case RowState::Sent:
      if (row.delivery == RowDelivery::Failed) return std::make_pair(Campaign::Kind::NotDelivered, row.failedReason);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string DescriptionFor(Campaign::Kind kind, const ReportRow& row) {
  if (kind == Campaign::Kind::Refused && row.status) return std::string(DescriptionOf(static_cast<TSmsReturn>(*row.status)));
  if (kind == Campaign::Kind::NotDelivered) {
    if (const auto status = StatusNamed(row.failedReason)) return std::string(DescriptionOf(*status));
  }
  return {};
}

std::optional<std::int64_t> MinuteOf(const std::string& iso) {
  const std::optional<TDateTime> at = TryParseIsoDateTime(iso);
  if (!at) return std::nullopt;
  // A TDateTime counts days, so 2.25 gives minute 3240. Rounding down, not toward zero, keeps
  // minutes equally long on both sides of day zero.
  return static_cast<std::int64_t>(std::floor(*at * 24 * 60));
}

// Takes the rows one by one, then Finish once at the end: the groups are moved out there, so no
// row may follow. The campaign and the bounds are held by reference and must outlive the reader.
class CampaignReader {
 public:
  CampaignReader(Campaign& campaign, const CampaignBounds& bounds) : _c(campaign), _bounds(bounds) {}

  void operator()(const ReportRow& row) {
    _c.delivery.Add(row.delivery, row.failedReason);
    CountAnswer(row);
    if (row.state == RowState::Sent && row.delivery == RowDelivery::Delivered) ToDelivered(row);
    // Times are compared as text, which follows time only while they are all written in the same
    // form. An empty one sorts before the others.
    if (!row.changed.empty()) _c.lastTracked = std::max(_c.lastTracked, row.changed);
    if (!NeedsCheck(row)) return;
    // Counted before the bound is applied, so the total holds even when the list is cut short.
    ++_c.toCheckTotal;
    if (_c.toCheck.size() < _bounds.rowsToCheck) _c.toCheck.push_back(row);
    Group(row);
  }

  // The reasons, most frequent first, with their examples' texts.
  void Finish(JournalReport& journal) {
    for (auto& [key, reason] : _reasons) _c.reasons.push_back(std::move(reason));
    // The map hands the reasons over by kind and then name, and the stable sort keeps that order
    // among equal counts.
    std::stable_sort(_c.reasons.begin(), _c.reasons.end(),
                     [](const Campaign::Reason& a, const Campaign::Reason& b) { return a.count > b.count; });
    // Texts are looked up only now, for the examples that were kept: at most bounds.reasons times
    // bounds.examples lookups, however many rows there are.
    for (Campaign::Reason& reason : _c.reasons) {
      for (Campaign::Example& example : reason.examples) std::tie(example.to, example.message) = journal.RowText(example.row);
    }
    std::sort(_c.toDelivered.begin(), _c.toDelivered.end());
  }

 private:
  void CountAnswer(const ReportRow& row) {
    // Failed and unknown rows have no answer to place in time.
    const bool answered = row.state == RowState::Sent || row.state == RowState::Refused || row.state == RowState::Deferred;
    if (!answered || row.updated.empty()) return;
    const std::optional<std::int64_t> minute = MinuteOf(row.updated);
    if (!minute) return;
    Campaign::Minute& m = _c.minutes[*minute];
    if (row.state == RowState::Sent) ++m.sent;
    if (row.state == RowState::Refused) ++m.refused;
    if (row.state == RowState::Deferred) ++m.deferred;
    // An empty first answer means none yet and would win the comparison, hence the check; the last
    // answer needs none.
    if (_c.firstAnswer.empty() || row.updated < _c.firstAnswer) _c.firstAnswer = row.updated;
    _c.lastAnswer = std::max(_c.lastAnswer, row.updated);
  }

  void ToDelivered(const ReportRow& row) {
    const std::optional<TDateTime> sent = TryParseIsoDateTime(row.sent), final = TryParseIsoDateTime(row.final);
    // Times that are missing, unreadable or in the wrong order give no duration, rather than a
    // zero or negative one.
    if (!sent || !final || *final < *sent) return;
    // Days to seconds: 0.001 of a day is 86.4 s.
    _c.toDelivered.push_back(static_cast<float>((*final - *sent) * 86400));
  }

  void Group(const ReportRow& row) {
    const auto key = ReasonOf(row);
    if (!key) return;
    auto it = _reasons.find(*key);
    if (it == _reasons.end()) {
      // The reasons met first hold the places, and later new ones are counted by row. With room
      // for two, the rows A, B, C, A, C give A 2, B 1 and otherReasons 2.
      if (_reasons.size() >= _bounds.reasons) {
        ++_c.otherReasons;
        return;
      }
      Campaign::Reason reason;
      reason.kind = key->first;
      reason.name = key->second;
      reason.description = DescriptionFor(key->first, row);
      it = _reasons.emplace(*key, std::move(reason)).first;
    }
    Campaign::Reason& reason = it->second;
    ++reason.count;
    if (reason.examples.size() < _bounds.examples) {
      Campaign::Example example;
      example.row = row.row;
      example.line = row.line;
      reason.examples.push_back(std::move(example));
    }
  }

  Campaign& _c;
  const CampaignBounds& _bounds;
  Reasons _reasons;
};

}  // namespace

namespace {

// The events by the minute, beside the rows' answers; and their totals.
void ReadEvents(JournalReport& journal, Campaign& c) {
  journal.ForEachEvent([&](const JournalEvent& event) {
    const std::optional<std::int64_t> minute = MinuteOf(event.at);
    switch (event.kind) {
      case JournalEvent::Kind::Rate:
        // The last rate reported within a minute stands for it.
        if (minute) c.minutes[*minute].rate = event.value;
        break;
      case JournalEvent::Kind::Pause:
        // An event whose time cannot be read still counts in the totals; only its minute is left
        // out.
        ++c.pauses;
        c.longestRetryAfter = std::max(c.longestRetryAfter, event.value);
        if (minute) ++c.minutes[*minute].pauses;
        break;
      case JournalEvent::Kind::DeferredRound: ++c.deferredRounds; break;
      case JournalEvent::Kind::WindowWait:
        ++c.windowWaits;
        c.windowWaitSeconds += event.value;
        break;
    }
  });
}

}  // namespace

bool NeedsCheck(const ReportRow& row) {
  switch (row.state) {
    case RowState::Unknown:
    case RowState::Sending:
    case RowState::Failed:
    case RowState::Refused: return true;
    case RowState::Sent: return row.delivery == RowDelivery::Failed;
    default: return false;
  }
}

Campaign ReadCampaign(JournalReport& journal, const CampaignBounds& bounds) {
  Campaign campaign;
  campaign.settings = journal.Settings();
  campaign.senders = journal.Senders();
  campaign.sendingProcesses = journal.CampaignSenders();
  campaign.live = journal.Live();
  campaign.totals = journal.Totals();
  CampaignReader reader(campaign, bounds);
  journal.ForEachRow(std::ref(reader));
  reader.Finish(journal);
  campaign.hasEvents = journal.KeepsEvents();
  ReadEvents(journal, campaign);
  return campaign;
}

}  // namespace zelsms::batch

