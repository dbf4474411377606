#include "JournalSchema.h"

#include "Journal.h"
#include "RowIds.h"

#include <cstddef>
#include <cstdint>

namespace zelsms::batch::schema {
namespace {

// Every column of `rows`, in the order a table made afresh holds them, with the version it
// came in. `state` also takes the CHECK of its version's states.
struct Column {
  const char* name;
  const char* type;
  int since;
};
constexpr Column kRowColumns[] = {
    {"row", "INTEGER PRIMARY KEY", 0},
    {"line", "INTEGER NOT NULL", 0},
    {"id", "TEXT NOT NULL", 0},
    {"recipients", "TEXT NOT NULL", 0},
    {"message", "TEXT", 1},
    {"sender", "TEXT", 1},
    {"at", "REAL", 1},
    {"parts", "INTEGER NOT NULL", 0},
    {"state", "TEXT NOT NULL", 0},
    {"status", "INTEGER", 0},
    {"send_id", "TEXT", 0},
    {"zel_ids", "TEXT", 0},
    {"reason", "TEXT", 0},
    {"attempts", "INTEGER NOT NULL DEFAULT 0", 0},
    {"updated", "TEXT", 0},
    // The recipients an exclusion list dropped from the row.
    {"dropped", "TEXT", 2},
    // Each recipient's number as exclusion lists are matched against it, kept because the
    // sent form cannot always be read back: international digits read again under the region
    // are another number, and the national form drops a foreign number's country. NULL for a
    // row of an older journal until its file has been read again (Journal::SetNumbers).
    {"numbers", "TEXT", 3},
};

// The states a version's rows allow: RowState names them in the order they came in, so each
// version allows those up to its last. A CHECK cannot be altered in place: a version that
// allows more remakes the table (RemadeRows).
constexpr struct {
  int since;
  RowState last;
} kStatesSince[] = {{0, RowState::Unknown}, {2, RowState::Excluded}};

std::string StatesCheck(int version) {
  RowState last = RowState::Pending;
  for (const auto& states : kStatesSince) {
    if (states.since <= version) last = states.last;
  }
  std::string check = " CHECK (state IN (";
  for (std::size_t s = 0; s <= static_cast<std::size_t>(last); ++s) {
    check += std::string(s ? "," : "") + "'" + std::string(Name(static_cast<RowState>(s))) + "'";
  }
  return check + "))";
}

std::string RowsTable(const char* name, int version) {
  std::string sql = std::string("CREATE TABLE ") + name + " (";
  const char* separator = "\n  ";
  for (const Column& column : kRowColumns) {
    if (column.since > version) continue;
    sql += std::string(separator) + column.name + " " + column.type;
    if (std::string(column.name) == "state") sql += StatesCheck(version);
    separator = ",\n  ";
  }
  return sql + "\n);\n";
}

// The columns that came in `version`, added at the end.
std::string AddedColumns(int version) {
  std::string sql;
  for (const Column& column : kRowColumns) {
    if (column.since == version) sql += std::string("ALTER TABLE rows ADD COLUMN ") + column.name + " " + column.type + ";\n";
  }
  return sql;
}

// The rows copied, whole, into a table made as of `version`, within the caller's transaction
// (on a new journal the table is still empty).
std::string RemadeRows(int version) {
  std::string columns;
  for (const Column& column : kRowColumns) {
    if (column.since < version) columns += std::string(columns.empty() ? "" : ", ") + column.name;
  }
  return RowsTable("rows_remade", version) + "INSERT INTO rows_remade (" + columns + ") SELECT " + columns +
         " FROM rows;\nDROP TABLE rows;\nALTER TABLE rows_remade RENAME TO rows;\n";
}

constexpr const char* kSettings = R"(
CREATE TABLE batch (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)";

constexpr const char* kIds = R"(
CREATE TABLE ids (
  id  TEXT PRIMARY KEY,
  row INTEGER NOT NULL
) WITHOUT ROWID;
)";

// What batch-track learns of each gateway id of a sent row: its latest TSmsStatus (NULL until
// the first answer), its class, and when it was first seen, last changed and became final.
// `sent` is when the row was recorded sent, the time the grace for NotFound and the give-up
// are counted from.
constexpr const char* kDeliveries = R"(
CREATE TABLE deliveries (
  row        INTEGER NOT NULL,
  recipient  INTEGER NOT NULL,
  zel_id     INTEGER NOT NULL,
  sent       TEXT NOT NULL,
  class      TEXT NOT NULL DEFAULT 'pending' CHECK (class IN ('pending','delivered','failed','expired')),
  status     INTEGER,
  first_seen TEXT,
  changed    TEXT,
  final      TEXT,
  PRIMARY KEY (row, recipient)
) WITHOUT ROWID;
CREATE INDEX deliveries_open ON deliveries (class, row, recipient);
)";

// A version-0 journal whose every row the gateway answered (sent or refused) is never sent
// from again, so it needs no texts: only its ids, as they were sent.
void IdsWithoutTexts(Journal& journal) {
  if (journal.CountToSend(true) > 0) {
    throw InputError(journal.Path() + " has rows still to send and was written by an older zelsms: run `zelsms batch` "
                     "on its file once to bring it up to date");
  }
  sqlite::Statement rows(journal.Database(), "SELECT row, id, recipients FROM rows");
  sqlite::Statement addId(journal.Database(), "INSERT OR IGNORE INTO ids (id, row) VALUES (?, ?)");
  while (rows.Step()) {
    for (const std::string& each : MessageIds(rows.Text(1), RecipientCount(rows.Text(2)))) {
      addId.Bind(1, each).Bind(2, rows.Integer(0)).Run();
    }
  }
  journal.Seal();
}

}  // namespace

std::string FirstRelease() { return kSettings + RowsTable("rows", 0); }

std::string TextsAndIds() { return AddedColumns(1) + kIds; }

void FillTexts(Journal& journal, const StepInputs& inputs) {
  // A finished journal needs nothing from its file, which that release may have read
  // otherwise than this one (an unquoted comma, a repeated id it skipped).
  if (!inputs.file || journal.CountToSend(true) == 0) return IdsWithoutTexts(journal);
  sqlite::Database& db = journal.Database();
  // Matched by row alone: that release could name a row by an earlier line (one of spaces
  // before it), and the line is set as this one reads it.
  sqlite::Statement fill(db, "UPDATE rows SET message = ?, sender = ?, at = ?, line = ? WHERE row = ?");
  sqlite::Statement id(db, "SELECT id FROM rows WHERE row = ?");
  sqlite::Statement addId(db, "INSERT OR IGNORE INTO ids (id, row) VALUES (?, ?)");
  std::int64_t filled = 0, good = 0;
  ReadBatchFile(
      *inputs.file, inputs.defaultSender,
      [&](Row&& row) {
        ++good;
        fill.Bind(1, row.message).Bind(2, row.sender);
        if (row.at) {
          fill.Bind(3, *row.at);
        } else {
          fill.BindNull(3);
        }
        fill.Bind(4, static_cast<std::int64_t>(row.line)).Bind(5, static_cast<std::int64_t>(row.row)).Run();
        if (sqlite::Sqlite().changes(db.get()) != 1) return;
        ++filled;
        id.Bind(1, static_cast<std::int64_t>(row.row));
        if (!id.Step()) return;
        const std::string rowId = id.Text(0);
        while (id.Step()) {
        }
        // The ids a version-0 run sent under, as they were: one that another row also had
        // was sent so already, and is kept once.
        for (const std::string& each : MessageIds(rowId, RecipientCount(row.to))) {
          addId.Bind(1, each).Bind(2, static_cast<std::int64_t>(row.row)).Run();
        }
      },
      [](const BadRow&) {});
  sqlite::Statement count(db, "SELECT count(*) FROM rows");
  const std::int64_t rows = count.Step() ? count.Integer(0) : 0;
  // Every good row of the file is in the journal and nothing else: a row deleted by hand
  // would otherwise be sent by no run and reported by none.
  if (rows != filled || good != filled) {
    throw InputError(journal.Path() + " was changed by hand or does not match its file: it holds " +
                     std::to_string(rows) + " rows, of which " + std::to_string(filled) + " are in the file, of " +
                     std::to_string(good) + " good rows there; it cannot be resumed");
  }
  journal.Seal();
}

std::string DeliveriesAndCampaigns() { return kDeliveries + RemadeRows(2); }

std::string RecipientNumbers() { return AddedColumns(3); }

// One line an event, in the order they happened. Made only where it is missing, so that the
// step is safe to take again.
std::string Events() {
  return "CREATE TABLE IF NOT EXISTS events (at TEXT NOT NULL, kind TEXT NOT NULL, value REAL NOT NULL, "
         "http_status INTEGER);\n";
}

void AwaitNumbers(Journal& journal, const StepInputs&) {
  // Until a run reads the numbers from the file, its rows are screened under every reading.
  journal.SetSetting(kNumbersFromFile, "wanted");
  journal.SettleNonGatewayIds();
}

}  // namespace zelsms::batch::schema
