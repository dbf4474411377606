#include "Journal.h"

#include "RowIds.h"

#include <zelsms/Answers.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelsms::batch {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE batch (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE rows (
  row        INTEGER PRIMARY KEY,
  line       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  recipients TEXT NOT NULL,
  message    TEXT,
  sender     TEXT,
  at         REAL,
  parts      INTEGER NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('pending','sending','sent','refused','failed','unknown')),
  status     INTEGER,
  send_id    TEXT,
  zel_ids    TEXT,
  reason     TEXT,
  attempts   INTEGER NOT NULL DEFAULT 0,
  updated    TEXT
);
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

// Campaigns: rows deferred by a "not now" answer or excluded by an exclusion list, and the
// recipients an exclusion list dropped from a row. A CHECK cannot be altered in place, so
// the rows are copied into a table that allows the two states, whole, within the caller's
// transaction; on a new journal the table is still empty.
constexpr const char* kCampaignRows = R"(
CREATE TABLE rows_campaign (
  row        INTEGER PRIMARY KEY,
  line       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  recipients TEXT NOT NULL,
  message    TEXT,
  sender     TEXT,
  at         REAL,
  parts      INTEGER NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('pending','sending','sent','refused','failed','unknown',
                                            'deferred','excluded')),
  status     INTEGER,
  send_id    TEXT,
  zel_ids    TEXT,
  reason     TEXT,
  attempts   INTEGER NOT NULL DEFAULT 0,
  updated    TEXT,
  dropped    TEXT
);
INSERT INTO rows_campaign (row, line, id, recipients, message, sender, at, parts, state, status, send_id, zel_ids,
                           reason, attempts, updated)
  SELECT row, line, id, recipients, message, sender, at, parts, state, status, send_id, zel_ids, reason, attempts,
         updated FROM rows;
DROP TABLE rows;
ALTER TABLE rows_campaign RENAME TO rows;
)";

// Each recipient's number as exclusion lists are matched against it, kept because the sent
// form cannot always be read back: international digits read again under the region are
// another number, and the national form drops a foreign number's country. NULL for a row of
// an older journal until its file has been read again (Journal::SetNumbers).
constexpr const char* kRecipientNumbers = "ALTER TABLE rows ADD COLUMN numbers TEXT;";

// What a run records of its pace, beside the rows (JournalEvent): one line an event, in the
// order they happened. Made only where it is missing, so that the step is safe to take again.
constexpr const char* kEvents = R"(
CREATE TABLE IF NOT EXISTS events (
  at          TEXT NOT NULL,
  kind        TEXT NOT NULL,
  value       REAL NOT NULL,
  http_status INTEGER
);
)";

// What a journal of version 0 lacks.
constexpr const char* kUpgrade = R"(
ALTER TABLE rows ADD COLUMN message TEXT;
ALTER TABLE rows ADD COLUMN sender TEXT;
ALTER TABLE rows ADD COLUMN at REAL;
CREATE TABLE ids (
  id  TEXT PRIMARY KEY,
  row INTEGER NOT NULL
) WITHOUT ROWID;
PRAGMA user_version = 1;
)";

constexpr const char* kRowColumns = "row, line, id, recipients, message, sender, at, dropped";

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A journal on a read-only mount has no writer to share it with: without a write-ahead log
// SQLite is told so (immutable), or it could not read a journal left in WAL mode. With a log
// (a run was killed) immutable would ignore it and show the counts of the last checkpoint as
// current, so the log is read through its -shm instead.
bool OnReadOnlyMount(const std::string& path) {
  struct statvfs mount {};
  return ::statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
}

std::string UriOf(const std::string& path, bool immutable) {
  std::string uri = "file:";
  for (const char c : path) {
    // A path is a URI path once '%', '?' and '#' are escaped.
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return immutable ? uri + "?immutable=1" : uri;
}

// A journal holds phone numbers and texts: it is made 0600 here, whatever the umask, before
// SQLite opens it (its -wal and -shm take the same mode). O_NOFOLLOW: a journal that is a
// symbolic link is refused, so that a link cannot make another file, or another user's,
// into the journal. Closing this descriptor is safe only because SQLite holds none yet.
void CreateOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    throw StorageError(StorageError::When::Opening, path,
                       error == ELOOP ? "is a symbolic link; give the journal's own path, not a link"
                                      : std::string("cannot be made (") + std::strerror(error) + ")");
  }
  ::close(fd);
}

sqlite::Database Open(const std::string& path, Journal::Access access) {
  if (access != Journal::Access::ReadWrite) {
    if (!Exists(path)) throw InputError("no journal at " + path);
    const bool withLog = Exists(path + "-wal");
    const bool readOnlyMount = OnReadOnlyMount(path);
    if (withLog && readOnlyMount && !Exists(path + "-shm")) {
      // SQLite reads a log only through its index, which it cannot make here.
      throw StorageError(StorageError::When::Opening, path,
                         "has a write-ahead log (-wal) without its index (-shm), which cannot be made on a read-only "
                         "mount, so what the log holds cannot be read; copy the journal with its -wal to a writable "
                         "folder and report it there");
    }
    const bool immutable = !withLog && (readOnlyMount || access == Journal::Access::Settled);
    return sqlite::Database(path, UriOf(path, immutable), SQLITE_OPEN_READONLY);
  }
  CreateOwnerOnly(path);
  return sqlite::Database(path, UriOf(path, false), SQLITE_OPEN_READWRITE);
}

}  // namespace

std::size_t Counts::Total() const {
  std::size_t total = 0;
  for (const std::size_t n : byState) total += n;
  return total;
}

Journal::Journal(const std::string& path, Access access) : _db(Open(path, access)) {
  try {
    sqlite::Statement version(_db, "PRAGMA user_version");
    if (version.Step()) _version = static_cast<int>(version.Integer(0));
    sqlite::Statement tables(_db, "SELECT count(*) FROM sqlite_master");
    _empty = tables.Step() && tables.Integer(0) == 0;
  } catch (const StorageError& error) {
    if (access != Access::ReadWrite && Exists(path + "-wal")) {
      throw StorageError(StorageError::When::Opening, path,
                         std::string("cannot be read with its write-ahead log (-wal): ") + error.what());
    }
    throw InputError(path + " is not a batch journal (" + error.what() + ")");
  }
  if (_version > kJournalVersion) {
    throw InputError(path + " was written by a newer zelsms (journal version " + std::to_string(_version) + ")");
  }
  if (access != Access::ReadWrite && _empty) {
    // A run makes a journal in one transaction, and until it commits a reader sees no table.
    throw InputError(path + (access == Access::ReadOnly
                                 ? " is being made by a run: its rows are not in it yet; ask again once the run sends"
                                 : " holds no batch: a run that was making it stopped before it was made"));
  }
  if (access != Access::ReadWrite || !_empty) {
    // Only read here: a file that is not a journal is refused without a byte written to it.
    std::optional<std::string> sha256;
    try {
      sha256 = Setting("sha256");
      sqlite::Statement rows(_db, "SELECT row, line, id, recipients, parts, state, status, zel_ids, reason FROM rows");
    } catch (const StorageError& error) {
      throw InputError(path + " is not a batch journal (" + error.what() + ")");
    }
    if (!sha256) throw InputError(path + " holds no batch");
    CheckItself();
  }
  if (access != Access::ReadWrite) return;
  // WAL: a commit appends to the log instead of rewriting pages; FULL: a commit is on disk
  // when it returns, so "sending" survives a power cut.
  _db.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", StorageError::When::Opening);
  if (!_empty) Prepare();
}

Journal::Journal(ScratchTag) : _db("a scratch database", "", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), _empty(true) {
  _db.Execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", StorageError::When::Opening);
}

Journal Journal::Scratch() { return Journal(ScratchTag{}); }

// The statements that fill a journal, once its schema is there.
void Journal::Prepare() {
  _markSending.emplace(_db, "UPDATE rows SET state = 'sending', attempts = attempts + 1, updated = ? WHERE row = ?");
  _record.emplace(_db,
                  "UPDATE rows SET state = ?, status = ?, send_id = ?, zel_ids = ?, reason = ?, updated = ? WHERE row = ?");
  _unmark.emplace(_db, "UPDATE rows SET state = ?, attempts = attempts - 1, updated = ? WHERE row = ?");
  if (_version < kJournalVersion) return;  // rows are added only to a journal of this version
  _addRow.emplace(_db,
                  "INSERT INTO rows (row, line, id, recipients, message, sender, at, parts, state, dropped, numbers) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  _addId.emplace(_db, "INSERT INTO ids (id, row) VALUES (?, ?)");
  _findId.emplace(_db, "SELECT line FROM ids JOIN rows USING (row) WHERE ids.id = ?");
  _removeId.emplace(_db, "DELETE FROM ids WHERE id = ?");
  // Only where the file's row is still sent to as the journal holds it.
  _setNumbers.emplace(_db, "UPDATE rows SET numbers = ? WHERE row = ? AND recipients = ?");
}

// A journal changed by hand would send again what it no longer records, or drop what it
// should send: its rows must be the ones it was made with.
void Journal::CheckItself() {
  const std::optional<std::string> rows = Setting("rows");
  const std::optional<std::string> sum = Setting("rowsum");
  // Version 0 recorded neither: it is checked against its file when brought up (its first
  // row need not be 1, since a bad row skipped kept its number and no journal row).
  if (!rows || !sum) return;
  sqlite::Statement actual(_db, "SELECT count(*), coalesce(sum(row), 0) FROM rows");
  if (!actual.Step()) return;
  const std::int64_t count = actual.Integer(0), total = actual.Integer(1);
  const bool changed = std::to_string(count) != *rows || std::to_string(total) != *sum;
  if (changed) {
    throw InputError(Path() + " was changed by hand: it holds " + std::to_string(count) + " rows" +
                     " where it was made with " + *rows +
                     "; it cannot be resumed (give --journal a new path to start afresh)");
  }
}

void Journal::CreateSchema() {
  _db.Execute(kSchema);
  _db.Execute(kDeliveries);
  _db.Execute(kCampaignRows);
  _db.Execute(kRecipientNumbers);
  _db.Execute(kEvents);
  _db.Execute("PRAGMA user_version = 4");
  static_assert(kJournalVersion == 4, "the new journal's version above");
  _version = kJournalVersion;
  _empty = false;
  Prepare();
}

std::optional<std::string> Journal::Setting(const std::string& key) {
  sqlite::Statement statement(_db, "SELECT value FROM batch WHERE key = ?");
  statement.Bind(1, key);
  if (!statement.Step()) return std::nullopt;
  return statement.Text(0);
}

void Journal::SetSetting(const std::string& key, const std::string& value) {
  sqlite::Statement statement(_db, "INSERT OR REPLACE INTO batch (key, value) VALUES (?, ?)");
  statement.Bind(1, key).Bind(2, value).Run();
}

void Journal::RemoveSetting(const std::string& key) {
  sqlite::Statement statement(_db, "DELETE FROM batch WHERE key = ?");
  statement.Bind(1, key).Run();
}

std::optional<std::size_t> Journal::AddRow(const Row& row, const std::vector<std::string>& ids, std::int64_t parts,
                                           bool excluded) {
  // The unique key refuses an id an earlier row has; the ids this row added before it are
  // taken back, and the earlier row's line is looked up.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (_addId->Bind(1, ids[k]).Bind(2, static_cast<std::int64_t>(row.row)).TryRun()) continue;
    for (std::size_t added = 0; added < k; ++added) _removeId->Bind(1, ids[added]).Run();
    _findId->Bind(1, ids[k]);
    std::size_t line = 0;
    if (_findId->Step()) line = static_cast<std::size_t>(_findId->Integer(0));
    while (_findId->Step()) {
    }
    return line;
  }
  _addRow->Bind(1, static_cast<std::int64_t>(row.row))
      .Bind(2, static_cast<std::int64_t>(row.line))
      .Bind(3, row.id)
      .Bind(4, row.to)
      .Bind(5, row.message)
      .Bind(6, row.sender);
  if (row.at) {
    _addRow->Bind(7, *row.at);
  } else {
    _addRow->BindNull(7);
  }
  _addRow->Bind(8, parts)
      .Bind(9, std::string_view(excluded ? "excluded" : "pending"));
  if (row.dropped.empty()) {
    _addRow->BindNull(10);
  } else {
    _addRow->Bind(10, row.dropped);
  }
  if (row.numbers.empty()) {
    _addRow->BindNull(11);
  } else {
    _addRow->Bind(11, row.numbers);
  }
  _addRow->Run();
  return std::nullopt;
}

void Journal::Upgrade(const std::optional<std::string>& file, const std::string& defaultSender) {
  if (_version < 1) UpgradeTo1(file, defaultSender);
  if (_version < 2) {
    _db.Execute(kDeliveries);
    _db.Execute(kCampaignRows);
    _db.Execute("PRAGMA user_version = 2");
    _version = 2;
  }
  if (_version < 3) {
    _db.Execute(kRecipientNumbers);
    // Until a run reads the numbers from the file, its rows are screened under every reading.
    SetSetting(kNumbersFromFile, "wanted");
    SettleNonGatewayIds();
    _db.Execute("PRAGMA user_version = 3");
    _version = 3;
  }
  if (_version < 4) {
    _db.Execute(kEvents);
    _db.Execute("PRAGMA user_version = 4");
    _version = 4;
  }
  static_assert(kJournalVersion == 4, "every step up to the current version above");
  Prepare();
}

void Journal::SettleNonGatewayIds() {
  // Rows already in deliveries were tracked: their ids were read then.
  sqlite::Statement sent(_db, "SELECT row, zel_ids FROM rows WHERE state = 'sent' AND NOT EXISTS "
                              "(SELECT 1 FROM deliveries WHERE deliveries.row = rows.row)");
  std::vector<std::pair<std::int64_t, std::string>> unreadable;
  while (sent.Step()) {
    if (!AreGatewayIds(sent.Text(1))) unreadable.emplace_back(sent.Integer(0), sent.Text(1));
  }
  sqlite::Statement settle(_db, "UPDATE rows SET state = 'unknown', reason = ? WHERE row = ?");
  for (const auto& [row, zelIds] : unreadable) {
    settle.Bind(1, NotGatewayIdsReason(zelIds)).Bind(2, row).Run();
  }
}

void Journal::SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) {
  _setNumbers->Bind(1, numbers).Bind(2, static_cast<std::int64_t>(row)).Bind(3, recipients).Run();
}

void Journal::UpgradeTo1(const std::optional<std::string>& file, const std::string& defaultSender) {
  _db.Execute(kUpgrade);
  _version = 1;
  // A finished journal needs nothing from its file, which that release may have read
  // otherwise than this one (an unquoted comma, a repeated id it skipped).
  if (!file || CountToSend(true) == 0) return UpgradeTo1WithoutTexts();
  Prepare();
  // Matched by row alone: that release could name a row by an earlier line (one of spaces
  // before it), and the line is set as this one reads it.
  sqlite::Statement fill(_db, "UPDATE rows SET message = ?, sender = ?, at = ?, line = ? WHERE row = ?");
  sqlite::Statement id(_db, "SELECT id FROM rows WHERE row = ?");
  sqlite::Statement addId(_db, "INSERT OR IGNORE INTO ids (id, row) VALUES (?, ?)");
  std::int64_t filled = 0, good = 0;
  ReadBatchFile(
      *file, defaultSender,
      [&](Row&& row) {
        ++good;
        fill.Bind(1, row.message).Bind(2, row.sender);
        if (row.at) {
          fill.Bind(3, *row.at);
        } else {
          fill.BindNull(3);
        }
        fill.Bind(4, static_cast<std::int64_t>(row.line)).Bind(5, static_cast<std::int64_t>(row.row)).Run();
        if (sqlite::Sqlite().changes(_db.get()) != 1) return;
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
  sqlite::Statement count(_db, "SELECT count(*) FROM rows");
  const std::int64_t rows = count.Step() ? count.Integer(0) : 0;
  // Every good row of the file is in the journal and nothing else: a row deleted by hand
  // would otherwise be sent by no run and reported by none.
  if (rows != filled || good != filled) {
    throw InputError(Path() + " was changed by hand or does not match its file: it holds " + std::to_string(rows) +
                     " rows, of which " + std::to_string(filled) + " are in the file, of " + std::to_string(good) +
                     " good rows there; it cannot be resumed");
  }
  Seal();
}

// A version-0 journal whose every row the gateway answered (sent or refused) is never sent
// from again, so it needs no texts: only its ids, as they were sent.
void Journal::UpgradeTo1WithoutTexts() {
  if (CountToSend(true) > 0) {
    throw InputError(Path() + " has rows still to send and was written by an older zelsms: run `zelsms batch` on "
                     "its file once to bring it up to date");
  }
  sqlite::Statement rows(_db, "SELECT row, id, recipients FROM rows");
  sqlite::Statement addId(_db, "INSERT OR IGNORE INTO ids (id, row) VALUES (?, ?)");
  while (rows.Step()) {
    for (const std::string& each : MessageIds(rows.Text(1), RecipientCount(rows.Text(2)))) {
      addId.Bind(1, each).Bind(2, rows.Integer(0)).Run();
    }
  }
  Seal();
}

void Journal::Seal() {
  sqlite::Statement totals(_db, "SELECT count(*), coalesce(sum(row), 0) FROM rows");
  if (!totals.Step()) return;
  const std::string rows = std::to_string(totals.Integer(0)), sum = std::to_string(totals.Integer(1));
  while (totals.Step()) {
  }
  SetSetting("rows", rows);
  SetSetting("rowsum", sum);
}

void Journal::MarkSending(std::size_t row, const std::string& now) {
  _markSending->Bind(1, now).Bind(2, static_cast<std::int64_t>(row)).Run();
}

void Journal::Record(std::size_t row, const RowOutcome& outcome, const std::string& now) {
  _record->Bind(1, Name(outcome.state))
      .Bind(2, outcome.status)
      .Bind(3, outcome.sendId)
      .Bind(4, outcome.zelIds)
      .Bind(5, outcome.reason)
      .Bind(6, now)
      .Bind(7, static_cast<std::int64_t>(row))
      .Run();
}

void Journal::Unmark(std::size_t row, RowState back, const std::string& now) {
  _unmark->Bind(1, Name(back)).Bind(2, now).Bind(3, static_cast<std::int64_t>(row)).Run();
}

void Journal::SettleInFlight() {
  sqlite::Statement settle(_db, "UPDATE rows SET state = 'unknown', reason = ? WHERE state = 'sending'");
  settle.Bind(1, std::string_view(kInFlightWhenStopped)).Run();
}

namespace {

// ForbiddenHours (4) and SiteUpdating (15): a wait may end them within the run.
constexpr const char* kDeferredForNow = "state = 'deferred' AND status IN (4, 15)";

const char* ToSendWhere(bool resendUnknown) {
  return resendUnknown ? "state IN ('pending', 'failed', 'deferred', 'sending', 'unknown')"
                       : "state IN ('pending', 'failed', 'deferred')";
}

}  // namespace

std::vector<Row> Journal::RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown, Which which) {
  const std::string sql = std::string("SELECT ") + kRowColumns + " FROM rows WHERE row > ? AND " +
                          (which == Which::ToSend ? ToSendWhere(resendUnknown) : kDeferredForNow) +
                          " ORDER BY row LIMIT ?";
  sqlite::Statement select(_db, sql.c_str());
  select.Bind(1, static_cast<std::int64_t>(after)).Bind(2, static_cast<std::int64_t>(limit));
  std::vector<Row> rows;
  while (select.Step()) {
    Row row;
    row.row = static_cast<std::size_t>(select.Integer(0));
    row.line = static_cast<std::size_t>(select.Integer(1));
    row.id = select.Text(2);
    row.to = select.Text(3);
    row.message = select.Text(4);
    row.sender = select.Text(5);
    if (!select.IsNull(6)) row.at = select.Real(6);
    row.dropped = select.Text(7);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t Journal::CountToSend(bool resendUnknown) {
  const std::string sql = std::string("SELECT count(*) FROM rows WHERE ") + ToSendWhere(resendUnknown);
  sqlite::Statement count(_db, sql.c_str());
  return count.Step() ? static_cast<std::size_t>(count.Integer(0)) : 0;
}

void Journal::ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each) {
  const std::string sql = std::string("SELECT row, to_send.recipients, dropped, parts, numbers FROM rows AS to_send "
                                      "WHERE ") + ToSendWhere(resendUnknown) + " ORDER BY row";
  sqlite::Statement select(_db, sql.c_str());
  while (select.Step()) {
    Row row;
    row.row = static_cast<std::size_t>(select.Integer(0));
    row.to = select.Text(1);
    row.dropped = select.Text(2);
    row.numbers = select.Text(4);
    each(row, select.Integer(3));
  }
}

void Journal::SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded) {
  // An excluded row was never sent: what an earlier try was answered no longer says anything.
  sqlite::Statement update(_db, excluded ? "UPDATE rows SET dropped = ?, parts = ?, state = 'excluded', status = NULL, "
                                           "reason = NULL WHERE row = ?"
                                         : "UPDATE rows SET dropped = ?, parts = ? WHERE row = ?");
  update.Bind(1, dropped).Bind(2, parts).Bind(3, static_cast<std::int64_t>(row)).Run();
}

std::size_t Journal::CountDeferredForNow() {
  sqlite::Statement count(_db, (std::string("SELECT count(*) FROM rows WHERE ") + kDeferredForNow).c_str());
  return count.Step() ? static_cast<std::size_t>(count.Integer(0)) : 0;
}

Counts Journal::Totals() {
  Counts counts;
  sqlite::Statement statement(_db, "SELECT state, count(*), sum(parts) FROM rows GROUP BY state");
  while (statement.Step()) {
    const RowState state = RowStateNamed(statement.Text(0)).value_or(RowState::Unknown);
    counts.byState[static_cast<std::size_t>(state)] += static_cast<std::size_t>(statement.Integer(1));
    if (state == RowState::Sent) counts.sentParts = statement.Integer(2);
  }
  return counts;
}

namespace {

// One recipient of a row, as the deliveries table holds it.
struct Recipient {
  std::int64_t row = 0, recipient = 0;
  RowDelivery delivery = RowDelivery::None;
  std::optional<std::int64_t> status;
  std::string firstSeen, changed, final, sent;
};

std::string StatusName(std::int64_t value) {
  const std::string_view name = NameOf(static_cast<TSmsStatus>(value));
  return name.empty() ? std::to_string(value) : std::string(name);
}

std::size_t ZelIdCount(const std::string& zelIds) {
  return zelIds.empty() ? 0 : static_cast<std::size_t>(std::count(zelIds.begin(), zelIds.end(), ',')) + 1;
}

// The delivery side of a sent row, from its recipients (in order, possibly fewer than its
// ids: the rest are not tracked yet).
void Fill(ReportRow& row, const std::vector<Recipient>& recipients) {
  std::vector<RowDelivery> classes(ZelIdCount(row.zelIds), RowDelivery::None);
  std::vector<std::string> names(classes.size());
  for (const Recipient& r : recipients) {
    const auto k = static_cast<std::size_t>(r.recipient);
    if (k >= classes.size()) continue;
    classes[k] = r.delivery;
    if (r.status) names[k] = StatusName(*r.status);
    if (r.delivery == RowDelivery::Failed && row.failedReason.empty()) row.failedReason = names[k];
    if (!r.firstSeen.empty() && (row.firstSeen.empty() || r.firstSeen < row.firstSeen)) row.firstSeen = r.firstSeen;
    if (!r.sent.empty() && (row.sent.empty() || r.sent < row.sent)) row.sent = r.sent;
    row.changed = std::max(row.changed, r.changed);
    row.final = std::max(row.final, r.final);
  }
  row.delivery = RowDeliveryOf(classes);
  if (row.delivery == RowDelivery::Pending) row.final.clear();
  for (std::size_t k = 0; k < names.size(); ++k) row.deliveryStates += (k ? "," : "") + names[k];
}

}  // namespace

void Journal::ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle) {
  // A journal before version 2 is read as it is, never upgraded here: it has no dropped.
  sqlite::Statement s(_db, _version >= 2 ? "SELECT row, line, id, recipients, state, status, zel_ids, reason, dropped, "
                                           "parts, updated FROM rows ORDER BY row"
                                         : "SELECT row, line, id, recipients, state, status, zel_ids, reason, NULL, "
                                           "parts, updated FROM rows ORDER BY row");
  // Both in row order: one pass over each, side by side.
  std::optional<sqlite::Statement> d;
  if (_version >= 2) {
    d.emplace(_db, "SELECT row, recipient, class, status, first_seen, changed, final, sent FROM deliveries "
                   "ORDER BY row, recipient");
  }
  std::optional<Recipient> next;
  const auto advance = [&] {
    next.reset();
    if (!d || !d->Step()) return;
    next.emplace();
    next->row = d->Integer(0);
    next->recipient = d->Integer(1);
    next->delivery = RowDeliveryNamed(d->Text(2));
    if (!d->IsNull(3)) next->status = d->Integer(3);
    next->firstSeen = d->Text(4);
    next->changed = d->Text(5);
    next->final = d->Text(6);
    next->sent = d->Text(7);
  };
  advance();
  std::vector<Recipient> recipients;
  while (s.Step()) {
    const std::int64_t number = s.Integer(0);
    ReportRow row;
    row.line = static_cast<std::size_t>(s.Integer(1));
    row.id = s.Text(2);
    row.to = s.Text(3);
    row.state = RowStateNamed(s.Text(4)).value_or(RowState::Unknown);
    if (!s.IsNull(5)) row.status = static_cast<int>(s.Integer(5));
    row.zelIds = s.Text(6);
    row.reason = s.Text(7);
    row.dropped = s.Text(8);
    row.row = static_cast<std::size_t>(number);
    row.parts = s.Integer(9);
    row.updated = s.Text(10);
    if (settle && row.state == RowState::Sending) {
      row.state = RowState::Unknown;
      row.reason = kInFlightWhenStopped;
    }
    recipients.clear();
    while (next && next->row < number) advance();
    while (next && next->row == number) {
      recipients.push_back(std::move(*next));
      advance();
    }
    if (row.state == RowState::Sent) Fill(row, recipients);
    each(row);
  }
}

}  // namespace zelsms::batch
