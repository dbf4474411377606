// What the campaign report reads of a journal besides its rows: a few small queries, kept
// beside the rest of the journal's SQL.
#include "Journal.h"

#include <optional>
#include <string_view>

namespace zelsms::batch {

std::vector<std::pair<std::string, std::string>> Journal::Settings() {
  sqlite::Statement select(_db, "SELECT key, value FROM batch ORDER BY key");
  std::vector<std::pair<std::string, std::string>> settings;
  while (select.Step()) settings.emplace_back(select.Text(0), select.Text(1));
  return settings;
}

std::vector<std::pair<std::string, std::size_t>> Journal::Senders() {
  std::vector<std::pair<std::string, std::size_t>> senders;
  if (_version < 1) return senders;  // the first release kept no row's sender
  // A NULL sender and an empty one fall into one group, listed under the empty name. The largest
  // count comes first and equal counts are ordered by name, so the order does not vary between
  // calls.
  sqlite::Statement select(_db, "SELECT coalesce(sender, ''), count(*) FROM rows GROUP BY 1 ORDER BY 2 DESC, 1");
  while (select.Step()) senders.emplace_back(select.Text(0), static_cast<std::size_t>(select.Integer(1)));
  return senders;
}

std::pair<std::string, std::string> Journal::RowText(std::size_t row) {
  sqlite::Statement select(_db, _version >= 1 ? "SELECT recipients, coalesce(message, '') FROM rows WHERE row = ?"
                                              : "SELECT recipients, '' FROM rows WHERE row = ?");
  select.Bind(1, static_cast<std::int64_t>(row));
  // A row number the journal does not hold gives two empty strings, not an error.
  if (!select.Step()) return {};
  return {select.Text(0), select.Text(1)};
}

namespace {

struct KindName {
  JournalEvent::Kind kind;
  std::string_view name;
};
// Both lookups below read this one table, and its names are what the events table stores: with a
// name changed here, ForEachEvent would skip the events already written under the old one. A new
// kind needs an entry here to be read back.
constexpr KindName kKindNames[] = {{JournalEvent::Kind::Rate, "rate"},
                                   {JournalEvent::Kind::Pause, "pause"},
                                   {JournalEvent::Kind::DeferredRound, "deferred-round"},
                                   {JournalEvent::Kind::WindowWait, "window-wait"}};

}  // namespace

std::string_view Name(JournalEvent::Kind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return {};
}

std::optional<JournalEvent::Kind> EventKindNamed(std::string_view name) {
  for (const KindName& k : kKindNames) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

void Journal::RecordEvent(const JournalEvent& event) {
  // Prepared at the first event and kept, since later events bind the same statement again.
  if (!_recordEvent) _recordEvent.emplace(_db, "INSERT INTO events (at, kind, value, http_status) VALUES (?, ?, ?, ?)");
  _recordEvent->Bind(1, event.at).Bind(2, Name(event.kind)).Bind(3, event.value);
  // Zero stands for no HTTP status: it is stored as NULL, and the coalesce in ForEachEvent turns
  // it back into 0.
  if (event.httpStatus) {
    _recordEvent->Bind(4, static_cast<std::int64_t>(event.httpStatus));
  } else {
    _recordEvent->BindNull(4);
  }
  _recordEvent->Run();
}

void Journal::ForEachEvent(const std::function<void(const JournalEvent&)>& each) {
  if (_version < kEventsVersion) return;
  // Ordered by rowid, which follows insertion, and not by `at`, so that events stamped alike keep
  // the order they were recorded in.
  sqlite::Statement select(_db, "SELECT at, kind, value, coalesce(http_status, 0) FROM events ORDER BY rowid");
  while (select.Step()) {
    const std::optional<JournalEvent::Kind> kind = EventKindNamed(select.Text(1));
    if (!kind) continue;  // a kind a later release added
    JournalEvent event;
    event.kind = *kind;
    event.at = select.Text(0);
    event.value = select.Real(2);
    event.httpStatus = static_cast<int>(select.Integer(3));
    each(event);
  }
}

}  // namespace zelsms::batch
