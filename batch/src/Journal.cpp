#include "Journal.h"

#include "ReportRows.h"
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

Journal::Journal(const std::string& path, Access access, std::unique_ptr<JournalLock> lock)
    : _lock(std::move(lock)), _db(Open(path, access)) {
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


namespace {

class SqliteUnit final : public JournalStore::Unit {
 public:
  explicit SqliteUnit(sqlite::Database& db) : _transaction(db) {}
  void Commit() override { _transaction.Commit(); }

 private:
  sqlite::Transaction _transaction;
};

}  // namespace

std::unique_ptr<JournalStore::Unit> Journal::Begin() { return std::make_unique<SqliteUnit>(_db); }

std::unique_ptr<JournalStore> Journal::Reader() { return std::make_unique<Journal>(Path(), Access::ReadOnly); }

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
  RunSteps(nullptr);
  _empty = false;
  Prepare();
}

void Journal::RunSteps(const StepInputs* inputs) {
  for (int version = _empty ? 0 : _version + 1; version <= kJournalVersion; ++version) {
    const SchemaStep& step = kSchemaSteps[version];
    _db.Execute(step.tables().c_str());
    _db.Execute(("PRAGMA user_version = " + std::to_string(version)).c_str());
    _version = version;
    if (inputs && step.rows) step.rows(*this, *inputs);
  }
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
  const StepInputs inputs{file, defaultSender};
  RunSteps(&inputs);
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

void Journal::ForEachUntracked(
    const std::function<void(std::int64_t row, const std::string& zelIds, const std::string& updated)>& each) {
  sqlite::Statement rows(_db, "SELECT row, zel_ids, updated FROM rows WHERE state = 'sent' AND NOT EXISTS "
                              "(SELECT 1 FROM deliveries WHERE deliveries.row = rows.row)");
  while (rows.Step()) each(rows.Integer(0), rows.Text(1), rows.Text(2));
}

void Journal::AddDelivery(std::int64_t row, std::int64_t recipient, std::int64_t zelId, const std::string& sent) {
  if (!_addDelivery) _addDelivery.emplace(_db, "INSERT INTO deliveries (row, recipient, zel_id, sent) VALUES (?, ?, ?, ?)");
  _addDelivery->Bind(1, row).Bind(2, recipient).Bind(3, zelId).Bind(4, sent).Run();
}

std::vector<JournalStore::OpenDelivery> Journal::OpenDeliveries() {
  sqlite::Statement select(_db, "SELECT row, recipient, zel_id, sent, status FROM deliveries WHERE class = 'pending' "
                                "ORDER BY row, recipient");
  std::vector<OpenDelivery> open;
  while (select.Step()) {
    OpenDelivery o;
    o.row = select.Integer(0);
    o.recipient = select.Integer(1);
    o.zelId = select.Integer(2);
    o.sent = select.Text(3);
    if (!select.IsNull(4)) o.status = select.Integer(4);
    open.push_back(std::move(o));
  }
  return open;
}

void Journal::UpdateDelivery(std::int64_t row, std::int64_t recipient, std::int64_t status, RowDelivery delivery,
                             const std::string& stamp, bool statusChanged, const std::string& final) {
  if (!_updateDelivery) {
    _updateDelivery.emplace(_db,
                            "UPDATE deliveries SET status = ?1, class = ?2, first_seen = coalesce(first_seen, ?3), "
                            "changed = CASE WHEN ?4 THEN ?3 ELSE changed END, final = ?5 WHERE row = ?6 AND recipient = ?7");
  }
  _updateDelivery->Bind(1, status).Bind(2, Name(delivery)).Bind(3, stamp).Bind(4, std::int64_t{statusChanged});
  if (final.empty()) {
    _updateDelivery->BindNull(5);
  } else {
    _updateDelivery->Bind(5, final);
  }
  _updateDelivery->Bind(6, row).Bind(7, recipient).Run();
}

void Journal::ExpireDelivery(std::int64_t row, std::int64_t recipient, const std::string& stamp) {
  sqlite::Statement expire(_db, "UPDATE deliveries SET class = 'expired', final = ? WHERE row = ? AND recipient = ?");
  expire.Bind(1, stamp).Bind(2, row).Bind(3, recipient).Run();
}

std::optional<std::string> Journal::EarliestOpenSent() {
  sqlite::Statement earliest(_db, "SELECT min(sent) FROM deliveries WHERE class = 'pending'");
  if (!earliest.Step() || earliest.IsNull(0)) return std::nullopt;
  std::string sent = earliest.Text(0);
  while (earliest.Step()) {
  }
  return sent;
}

void Journal::SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) {
  _setNumbers->Bind(1, numbers).Bind(2, static_cast<std::int64_t>(row)).Bind(3, recipients).Run();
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
  std::optional<DeliveryRecipient> next;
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
  std::vector<DeliveryRecipient> recipients;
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
    if (row.state == RowState::Sent) FillDelivery(row, recipients);
    each(row);
  }
}

}  // namespace zelsms::batch
