// The journal's schema as one ordered list of steps: step k brings a journal of version k - 1
// up to version k (SQLite's user_version), and step 0 makes the first release's tables. A new
// journal runs them all; a writer brings an older one up by running the steps above its
// version, in one transaction; readers read every version as it is. A later version is one
// more entry at the end of the list.
#pragma once

#include <iterator>
#include <optional>
#include <string>

namespace zelsms::batch {

class Journal;

// What a step may take besides the journal: the batch file (its checksum already checked),
// when one is given, and the sender its rows default to.
struct StepInputs {
  std::optional<std::string> file;
  std::string defaultSender;
};

struct SchemaStep {
  // The SQL that makes or changes the tables.
  std::string (*tables)();
  // What it does to the rows a journal already holds (nullptr: nothing). A new journal holds
  // none, and does not run it.
  void (*rows)(Journal& journal, const StepInputs& inputs);
};

namespace schema {

// Version 0, the first release: the batch's settings, and its rows without their texts.
[[nodiscard]] std::string FirstRelease();
// 1: the rows' texts, senders and times, and a unique index of every id a row is sent under.
[[nodiscard]] std::string TextsAndIds();
// A version-0 journal takes its rows' texts from its file; one with no row left to send needs
// no file (InputError without one while rows are left to send).
void FillTexts(Journal& journal, const StepInputs& inputs);
// 2: what delivery tracking learns (deliveries), the rows' states deferred and excluded, and
// the recipients an exclusion list dropped from a row.
[[nodiscard]] std::string DeliveriesAndCampaigns();
// 3: each recipient's number as exclusion lists match it (rows.numbers).
[[nodiscard]] std::string RecipientNumbers();
// Its rows' numbers are read from the file by the next run; a sent row whose gateway ids
// cannot be the gateway's is unknown.
void AwaitNumbers(Journal& journal, const StepInputs& inputs);
// 4: what runs record of their pace beside the rows (events, JournalEvent).
[[nodiscard]] std::string Events();

}  // namespace schema

inline constexpr SchemaStep kSchemaSteps[] = {
    {schema::FirstRelease, nullptr},
    {schema::TextsAndIds, schema::FillTexts},
    {schema::DeliveriesAndCampaigns, nullptr},
    {schema::RecipientNumbers, schema::AwaitNumbers},
    {schema::Events, nullptr},
};

// The version this release writes: the last step's.
inline constexpr int kJournalVersion = static_cast<int>(std::size(kSchemaSteps)) - 1;

}  // namespace zelsms::batch
