// What the campaign report reads of a journal besides its rows: a few small queries, kept
// beside the rest of the journal's SQL.
#include "Journal.h"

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
  sqlite::Statement select(_db, "SELECT coalesce(sender, ''), count(*) FROM rows GROUP BY 1 ORDER BY 2 DESC, 1");
  while (select.Step()) senders.emplace_back(select.Text(0), static_cast<std::size_t>(select.Integer(1)));
  return senders;
}

std::pair<std::string, std::string> Journal::RowText(std::size_t row) {
  sqlite::Statement select(_db, _version >= 1 ? "SELECT recipients, coalesce(message, '') FROM rows WHERE row = ?"
                                              : "SELECT recipients, '' FROM rows WHERE row = ?");
  select.Bind(1, static_cast<std::int64_t>(row));
  if (!select.Step()) return {};
  return {select.Text(0), select.Text(1)};
}

}  // namespace zelsms::batch
