// The outbox in a SQLite file: one service at a time (a lock file beside it), times in UTC as
// SQLite's strftime writes them, compared through julianday() so that an application may
// write send_at as "2027-01-04 12:00:00" or "2027-01-04T12:00:00Z".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "OutboxStore.h"
#include "Sqlite.h"

namespace zelsms::batch {
namespace {

// WAL, so that an application's insert never waits for the service's reads, and FULL, so
// that a row marked sending is on disk before its request leaves: a crash then leaves it
// unknown, never pending.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";

// Run at each opening, so every statement has to be harmless on a queue that already exists: the
// tables and indexes are made only when missing, and INSERT OR IGNORE keeps the first queue_token,
// whose random value would otherwise change. A NULL delivery counts as pending, here and in the
// queries. app_key is UNIQUE, yet many rows may leave it NULL, since SQLite holds NULLs to be
// distinct.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS zelsms_outbox_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO zelsms_outbox_meta (key, value) VALUES ('schema_version', '1');
INSERT OR IGNORE INTO zelsms_outbox_meta (key, value) VALUES ('queue_token', lower(hex(randomblob(6))));
CREATE TABLE IF NOT EXISTS zelsms_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
  recipients TEXT NOT NULL,
  message TEXT NOT NULL,
  app_key TEXT UNIQUE,
  sender TEXT,
  send_at TEXT,
  ptp INTEGER,
  priority INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','sending','sent','refused','deferred','failed','unknown')),
  reason TEXT,
  zel_ids TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at TEXT,
  delivery TEXT,
  delivery_state TEXT,
  delivered_at TEXT,
  claimed_by INTEGER,
  retry_at TEXT
);
CREATE INDEX IF NOT EXISTS zelsms_outbox_due ON zelsms_outbox (priority DESC, id)
  WHERE claimed_by IS NULL AND state IN ('pending', 'deferred', 'failed');
CREATE INDEX IF NOT EXISTS zelsms_outbox_tracked ON zelsms_outbox (id)
  WHERE state = 'sent' AND coalesce(delivery, 'pending') = 'pending';
CREATE TABLE IF NOT EXISTS zelsms_outbox_deliveries (
  outbox_id INTEGER NOT NULL REFERENCES zelsms_outbox (id) ON DELETE CASCADE,
  recipient INTEGER NOT NULL,
  phone TEXT NOT NULL,
  zel_id INTEGER NOT NULL,
  delivery TEXT,
  delivery_state TEXT,
  delivered_at TEXT,
  PRIMARY KEY (outbox_id, recipient)
);
CREATE INDEX IF NOT EXISTS zelsms_outbox_deliveries_open ON zelsms_outbox_deliveries (outbox_id, recipient)
  WHERE coalesce(delivery, 'pending') = 'pending';
)";

// Made before SQLite opens it, which would make it 0644 less the umask: 0660 (less the
// umask) lets the applications of the file's group write their rows beside the service.
const std::string& MadeShareable(const std::string& queue) {
  // O_EXCL leaves an existing file, and its mode, untouched. A umask of 0007 keeps 0660 whole;
  // 0022 cuts it to 0640, which the group can read but not write.
  const int fd = ::open(queue.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd >= 0) ::close(fd);  // else it is there already (or cannot be made: SQLite says why)
  return queue;
}

// Claims up to ?2 due rows for service ?1; the first condition is the partial index's own.
constexpr const char* kClaim =
    "UPDATE zelsms_outbox SET claimed_by = ?1 WHERE id IN ("
    "  SELECT id FROM zelsms_outbox WHERE claimed_by IS NULL AND state IN ('pending', 'deferred', 'failed')"
    "  AND (state IN ('pending', 'deferred') OR (state = 'failed' AND attempts < 3))"
    "  AND (send_at IS NULL OR julianday(send_at) IS NULL OR julianday(send_at) <= julianday('now'))"
    "  AND (retry_at IS NULL OR julianday(retry_at) <= julianday('now'))"
    "  ORDER BY priority DESC, id LIMIT ?2) "
    "RETURNING id, recipients, message, coalesce(app_key, ''), coalesce(sender, ''), ptp, priority, attempts,"
    "  (julianday('now') - julianday(created_at)) * 86400,"
    "  CASE WHEN send_at IS NOT NULL AND julianday(send_at) IS NULL"
    "    THEN 'send_at is not a time (write it as YYYY-MM-DD HH:MM:SS, in UTC)'"
    "  WHEN typeof(priority) <> 'integer' THEN 'priority is not a whole number'"
    "  WHEN ptp IS NOT NULL AND (typeof(ptp) <> 'integer' OR ptp NOT IN (0, 1)) THEN 'ptp is neither 0 nor 1'"
    "  ELSE '' END";

// The one service a file has.
constexpr std::int64_t kService = 1;

// Holds an flock for as long as its descriptor is open. The kernel drops the lock when the process
// ends, however it ends, so a .lock file left behind blocks nobody; the file itself is not
// removed. Only Register takes it: the connections made by Another() work under the same service
// without one.
class ServiceLock {
 public:
  // _path has to be declared before _fd, whose initializer opens it. O_CLOEXEC keeps a program
  // started by the service from inheriting the descriptor and holding the lock after the service
  // is gone.
  explicit ServiceLock(const std::string& queue)
      : _path(queue + ".lock"), _fd(::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660)) {
    if (_fd < 0) {
      throw StorageError(StorageError::When::Opening, _path, std::string("cannot be made (") + std::strerror(errno) + ")");
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for the other service to end. The
    // descriptor is closed by hand because a constructor that throws never reaches the destructor.
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(_fd);
      throw InputError("the queue " + queue + " is served by another zelsms serve");
    }
  }
  ~ServiceLock() { ::close(_fd); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  std::string _path;
  int _fd;
};

// inotify on the file and its log: an application's commit writes one of them.
class FileWatch {
 public:
  // Where inotify cannot be had, _fd stays -1: Add and Drain then do nothing, and Fd() hands on
  // the -1 that tells the caller to poll.
  explicit FileWatch(const std::string& queue) : _queue(queue), _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { Add(); }
  ~FileWatch() {
    if (_fd >= 0) ::close(_fd);
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  [[nodiscard]] int Fd() const { return _fd; }
  // Empties the descriptor, since one with events left unread stays readable and would wake the
  // caller again at once. What the events say hardly matters: the caller looks for rows itself,
  // and only the loss of a watched file is noted.
  void Drain() {
    if (_fd < 0) return;
    alignas(inotify_event) char buffer[4096];
    bool gone = false;
    for (;;) {
      const ssize_t got = ::read(_fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue of events ends the loop with an error
      // (EAGAIN) rather than a wait.
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_IGNORED | IN_DELETE_SELF)) != 0) gone = true;
        // Events vary in length: a fixed header, then len bytes of name. The step has to count
        // both, or the next header would be read from the wrong place.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // The log is removed by the last connection that closes and made again by the next.
    if (gone || _watched < 2) Add();
  }

 private:
  // Watches both paths anew and counts those that took. Adding a path already watched only updates
  // its watch, so repeating this is harmless. A count below 2, as when the log does not exist yet,
  // makes each Drain try again.
  void Add() {
    if (_fd < 0) return;
    _watched = 0;
    for (const std::string& path : {_queue, _queue + "-wal"}) {
      if (::inotify_add_watch(_fd, path.c_str(), IN_MODIFY | IN_DELETE_SELF) >= 0) ++_watched;
    }
  }
  std::string _queue;
  int _fd;
  int _watched = 0;
};

class SqliteOutbox final : public OutboxStore {
 public:
  SqliteOutbox(const std::string& queue, std::shared_ptr<OutboxIdentity> identity)
      : _queue(queue), _identity(identity ? std::move(identity) : std::make_shared<OutboxIdentity>()),
        _db(queue, MadeShareable(queue), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    // Applications write the file whenever they like, as fast as they like: a lock they hold
    // is waited for, never taken for a broken queue. Only a claim gives up, once the drain
    // is stopped (it then claims nothing); a row started is recorded whatever the wait.
    _db.WaitWhileBusy([this, identity = _identity](std::chrono::milliseconds waited, bool tell) {
      // Returning false ends the wait, and the statement fails with a StorageError; _gaveUp lets
      // Claim tell that failure from a real one. Outside a claim the flag _claiming is down, so a
      // stop does not cut short the recording of a row.
      if (_claiming && identity->StopRequested()) {
        _gaveUp = true;
        return false;
      }
      if (tell) identity->TellBusy(std::chrono::duration<double>(waited).count());
      return true;
    });
    // Outside the transaction below on purpose: SQLite cannot switch to WAL inside one, and
    // ignores foreign_keys there. foreign_keys also holds for one connection only, so each has to
    // set it for ON DELETE CASCADE to work.
    _db.Execute(kPragmas, StorageError::When::Opening);
    {
      // One transaction for the whole schema, so that another program opening a new file sees all
      // of it or none.
      sqlite::Transaction making(_db);
      _db.Execute(kSchema, StorageError::When::Opening);
      making.Commit();
    }
    sqlite::Statement version(_db, "SELECT value FROM zelsms_outbox_meta WHERE key = 'schema_version'");
    // Only a higher version is turned away; an equal or lower one goes on.
    if (version.Step() && std::atoi(version.Text(0).c_str()) > kOutboxSchemaVersion) {
      throw InputError(queue + ": its queue was made by a newer zelsms (schema version " + version.Text(0) + ")");
    }
    // Runs the SELECT to its end. Left standing on its row, it would keep a read transaction open
    // for as long as the statement lives.
    while (version.Step()) {
    }
    sqlite::Statement token(_db, "SELECT value FROM zelsms_outbox_meta WHERE key = 'queue_token'");
    if (token.Step()) _token = token.Text(0);
    while (token.Step()) {
    }
  }

  // The new connection goes through the whole constructor again, but shares _identity: a Register
  // or Unregister on one connection is seen at once by the others through service and live. The
  // lock and the watch stay with the connection that made them.
  std::unique_ptr<OutboxStore> Another() override { return std::make_unique<SqliteOutbox>(_queue, _identity); }

  // The lock comes first, because the updates below treat every mark and claim as a dead
  // service's; when it is held, the InputError leaves the rows untouched. Call Unregister before
  // registering again on the same object: the new lock is opened before the old one is let go, and
  // flock refuses a second descriptor even within one process.
  void Register(std::chrono::milliseconds, const std::string&) override {
    _lock = std::make_unique<ServiceLock>(_queue);
    // The lock is ours: whatever a service before us left marked is unknown, its claims free.
    sqlite::Transaction settling(_db);
    sqlite::Statement(_db, "UPDATE zelsms_outbox SET state = 'unknown', reason = ?1, claimed_by = NULL "
                           "WHERE state = 'sending'")
        .Bind(1, std::string_view(kOutboxLapsedReason))
        .Run();
    // The rows claimed but never marked sending keep their state, so they are simply due again.
    _db.Execute("UPDATE zelsms_outbox SET claimed_by = NULL WHERE claimed_by IS NOT NULL");
    settling.Commit();
    // Set only after the commit, and service before live, so that a worker that sees live finds
    // the queue settled and the id in place.
    _identity->service = kService;
    _identity->live = true;
  }
  // The lock needs no renewing; the write lock is taken and given back, so that a file that
  // can no longer be written (a read-only remount) shows before a row needs it.
  bool Renew(std::chrono::milliseconds) override {
    sqlite::Transaction probe(_db);
    probe.Commit();
    // There is no lease to lapse here, so this is false only before Register or after Unregister;
    // a queue that cannot be written shows as an exception from the lines above.
    return _identity->live;
  }
  // live goes down before the lock is let go, so that Claim and MarkSending on the other
  // connections refuse before another service can take the file. No row is changed: claims still
  // standing are freed by the next Register.
  void Unregister() override {
    _identity->live = false;
    _lock.reset();
  }
  std::size_t Reap() override { return 0; }  // one service: nobody else's claims to free

  // Raises _claiming around ClaimNow, which lets the wait handler give up once the drain is
  // stopped. That case returns no rows, as if none were due; any other StorageError goes on to the
  // caller. The flag is lowered either way, so that a later Record on this connection waits as
  // long as it must.
  std::vector<OutboxRow> Claim(std::size_t most) override {
    if (!_identity->live) return {};
    _claiming = true;
    _gaveUp = false;
    try {
      std::vector<OutboxRow> rows = ClaimNow(most);
      _claiming = false;
      return rows;
    } catch (const StorageError&) {
      _claiming = false;
      if (_gaveUp) return {};
      throw;
    }
  }

 private:
  // Chooses and claims in one UPDATE, so that two workers cannot get the same row. The rows are
  // returned only after the commit, when the claim is visible to every connection.
  std::vector<OutboxRow> ClaimNow(std::size_t most) {
    std::vector<OutboxRow> rows;
    sqlite::Transaction claiming(_db);
    sqlite::Statement claim(_db, kClaim);
    claim.Bind(1, kService).Bind(2, static_cast<std::int64_t>(most));
    while (claim.Step()) {
      OutboxRow row;
      row.id = claim.Integer(0);
      row.recipients = claim.Text(1);
      row.message = claim.Text(2);
      row.appKey = claim.Text(3);
      row.sender = claim.Text(4);
      // NULL leaves ptp empty, which is not the same as false: the application gave no choice. A
      // value such as 7 reads as true here, but kClaim has then filled unreadable as well.
      if (!claim.IsNull(5)) row.ptp = claim.Integer(5) != 0;
      row.priority = claim.Integer(6);
      row.attempts = static_cast<int>(claim.Integer(7));
      // julianday() counts in days, hence the factor 86400 in the query: half a day in the queue
      // gives 43200 seconds.
      row.queuedSeconds = claim.Real(8);
      row.unreadable = claim.Text(9);
      row.service = kService;
      rows.push_back(std::move(row));
    }
    claiming.Commit();
    InClaimOrder(rows);
    return rows;
  }

 public:
  // Prefixes the very text of kClaim, so that the plan shown is that of the real claim. EXPLAIN
  // QUERY PLAN runs nothing; its fourth column holds the readable line.
  std::vector<std::string> ClaimPlan(std::size_t most) override {
    sqlite::Statement plan(_db, (std::string("EXPLAIN QUERY PLAN ") + kClaim).c_str());
    plan.Bind(1, kService).Bind(2, static_cast<std::int64_t>(most));
    std::vector<std::string> lines;
    while (plan.Step()) lines.push_back(plan.Text(3));
    return lines;
  }

  // Check and mark are one UPDATE, so nothing can change the row between them. It runs outside a
  // transaction of its own making and so commits as it ends: the mark is on disk before the caller
  // sends. 'failed' is allowed since a failed row may be tried again.
  bool MarkSending(const OutboxRow& row) override {
    if (!_identity->live) return false;
    sqlite::Statement mark(_db, "UPDATE zelsms_outbox SET state = 'sending' WHERE id = ?1 AND claimed_by = ?2 "
                                "AND state IN ('pending', 'deferred', 'failed')");
    mark.Bind(1, row.id).Bind(2, kService).Run();
    // Read straight after Run, because changes() speaks of the connection's last write. The id is
    // the primary key, so the count is 1 or 0, and 0 means the row is no longer ours to send.
    return sqlite::Sqlite().changes(_db.get()) == 1;
  }

  // Writes the outcome and, for a sent row of several, its children in one transaction, so that
  // tracking never meets such a row without them. The update asks for this service's claim, and
  // unless keepClaim is set it frees the row in the same stroke.
  void Record(const OutboxRow& row, const OutboxWrite& write) override {
    const RowOutcome& outcome = write.outcome;
    const bool sent = outcome.state == RowState::Sent;
    sqlite::Transaction recording(_db);
    // Empty texts are stored as NULL, and sent_at is kept unless the row was sent now. The delay
    // is divided by 1000.0, not 1000, to keep its fraction: 1500 ms becomes '+1.5 seconds', where
    // whole division would give 1.
    sqlite::Statement update(
        _db,
        "UPDATE zelsms_outbox SET state = ?2, reason = nullif(?3, ''), zel_ids = nullif(?4, ''), attempts = ?5,"
        " sent_at = CASE WHEN ?6 THEN strftime('%Y-%m-%d %H:%M:%f', 'now') ELSE sent_at END,"
        " claimed_by = CASE WHEN ?7 THEN claimed_by ELSE NULL END,"
        " retry_at = CASE WHEN ?8 IS NULL THEN retry_at"
        "   ELSE strftime('%Y-%m-%d %H:%M:%f', 'now', '+' || (?8 / 1000.0) || ' seconds') END "
        "WHERE id = ?1 AND claimed_by = ?9");
    update.Bind(1, row.id)
        .Bind(2, std::string_view(OutboxStateName(outcome.state)))
        .Bind(3, std::string_view(outcome.reason))
        .Bind(4, std::string_view(outcome.zelIds))
        .Bind(5, static_cast<std::int64_t>(write.attempts))
        .Bind(6, static_cast<std::int64_t>(sent))
        .Bind(7, static_cast<std::int64_t>(write.keepClaim));
    if (write.dueIn) {
      update.Bind(8, static_cast<std::int64_t>(write.dueIn->count()));
    } else {
      // NULL here means leave retry_at as it stands, not clear it.
      update.BindNull(8);
    }
    update.Bind(9, kService).Run();
    // A row of one recipient has no children: its delivery is kept in the row itself, and
    // OpenDeliveries reports it as recipient 0.
    if (sent && write.recipients.size() > 1) AddRecipients(row.id, outcome.zelIds, write.recipients);
    recording.Commit();
  }

  // Only the claim goes; state and attempts stay, so the row is due again as before. A row marked
  // sending is left alone, since its request may already be out.
  void Release(const OutboxRow& row) override {
    sqlite::Statement release(_db, "UPDATE zelsms_outbox SET claimed_by = NULL WHERE id = ?1 AND claimed_by = ?2 "
                                   "AND state <> 'sending'");
    release.Bind(1, row.id).Bind(2, kService).Run();
  }

  std::vector<std::pair<std::string, std::string>> KeysTaken(std::int64_t id,
                                                             const std::vector<std::string>& keys) override {
    std::vector<std::pair<std::string, std::string>> taken;
    // One statement serves all the keys; each lookup is stepped to its end before the next key is
    // bound. app_key is unique, so a key gives one pair at most.
    sqlite::Statement row(_db, "SELECT app_key, recipients FROM zelsms_outbox WHERE app_key = ?1 AND id <> ?2");
    for (const std::string& key : keys) {
      row.Bind(1, std::string_view(key)).Bind(2, id);
      while (row.Step()) taken.emplace_back(row.Text(0), row.Text(1));
    }
    return taken;
  }

  std::vector<std::pair<RowState, std::size_t>> Depth() override {
    std::vector<std::pair<RowState, std::size_t>> depth = EmptyDepth();
    sqlite::Statement count(_db, "SELECT state, count(*) FROM zelsms_outbox GROUP BY state");
    while (count.Step()) AddToDepth(depth, count.Text(0), static_cast<std::size_t>(count.Integer(1)));
    return depth;
  }

  // Puts unknown rows back to pending with attempts at 0, so that each has its full number of
  // tries again. All keys go in one transaction: a failure midway resends none.
  std::vector<std::string> ResendUnknown(const std::vector<std::string>& keys) override {
    std::vector<std::string> missing;
    sqlite::Transaction resending(_db);
    sqlite::Statement resend(_db, "UPDATE zelsms_outbox SET state = 'pending', attempts = 0, claimed_by = NULL,"
                                  " reason = NULL, retry_at = NULL WHERE app_key = ?1 AND state = 'unknown'");
    for (const std::string& key : keys) {
      resend.Bind(1, std::string_view(key)).Run();
      // No change means that no row has the key or that its row is not unknown. A key given twice
      // is reported too, since its first turn has already made the row pending.
      if (sqlite::Sqlite().changes(_db.get()) != 1) missing.push_back(key);
    }
    resending.Commit();
    return missing;
  }

  // Joins two kinds of open delivery: rows with a single gateway id, as recipient 0, and the
  // children of rows of several, from 1. A comma in zel_ids marks the second kind, which is left
  // out of the first half so as not to be asked about twice. The limit is for both halves
  // together.
  std::vector<OutboxDelivery> OpenDeliveries(std::size_t most) override {
    std::vector<OutboxDelivery> open;
    sqlite::Statement rows(
        _db,
        "SELECT id, 0, zel_ids, (julianday('now') - julianday(sent_at)) * 86400, delivery_state FROM zelsms_outbox"
        " WHERE state = 'sent' AND coalesce(delivery, 'pending') = 'pending' AND zel_ids NOT LIKE '%,%' "
        "UNION ALL SELECT d.outbox_id, d.recipient, d.zel_id, (julianday('now') - julianday(o.sent_at)) * 86400,"
        " d.delivery_state FROM zelsms_outbox_deliveries d JOIN zelsms_outbox o ON o.id = d.outbox_id"
        " WHERE coalesce(d.delivery, 'pending') = 'pending' LIMIT ?1");
    rows.Bind(1, static_cast<std::int64_t>(most));
    while (rows.Step()) {
      OutboxDelivery d;
      d.row = rows.Integer(0);
      d.recipient = static_cast<int>(rows.Integer(1));
      // zel_ids is text in the row and zel_id a number in the child; reading either as text and
      // converting it serves both halves.
      d.zelId = std::atoll(rows.Text(2).c_str());
      d.sinceSent = rows.Real(3);
      if (!rows.IsNull(4)) d.state = rows.Text(4);
      open.push_back(d);
    }
    return open;
  }

  // Recipient 0 writes to the row itself, any other to its child. delivered_at is set only by
  // 'delivered' and otherwise kept.
  void RecordDeliveries(const std::vector<DeliveryWrite>& writes) override {
    sqlite::Transaction recording(_db);
    sqlite::Statement single(_db, "UPDATE zelsms_outbox SET delivery = ?2, delivery_state = ?3,"
                                  " delivered_at = CASE WHEN ?2 = 'delivered' THEN strftime('%Y-%m-%d %H:%M:%f', 'now')"
                                  " ELSE delivered_at END WHERE id = ?1");
    sqlite::Statement child(_db, "UPDATE zelsms_outbox_deliveries SET delivery = ?3, delivery_state = ?4,"
                                 " delivered_at = CASE WHEN ?3 = 'delivered' THEN strftime('%Y-%m-%d %H:%M:%f', 'now')"
                                 " ELSE delivered_at END WHERE outbox_id = ?1 AND recipient = ?2");
    std::vector<std::int64_t> parents;
    for (const DeliveryWrite& w : writes) {
      if (w.id.recipient == 0) {
        single.Bind(1, w.id.row).Bind(2, std::string_view(w.delivery)).Bind(3, std::string_view(w.stateName)).Run();
      } else {
        child.Bind(1, w.id.row)
            .Bind(2, static_cast<std::int64_t>(w.id.recipient))
            .Bind(3, std::string_view(w.delivery))
            .Bind(4, std::string_view(w.stateName))
            .Run();
        parents.push_back(w.id.row);
      }
    }
    // Only after all the writes, because RollUp counts the children as they then stand. A row
    // listed twice is merely worked out twice, with the same result.
    for (std::int64_t parent : parents) RollUp(parent);
    recording.Commit();
  }

  // The watch is made at the first call, so connections that never wait use no inotify descriptor.
  // Until then Drain has nothing to do.
  int WakeFd() override {
    if (!_watch) _watch = std::make_unique<FileWatch>(_queue);
    return _watch->Fd();
  }
  void Drain() override {
    if (_watch) _watch->Drain();
  }
  OutboxIdentity& Identity() override { return *_identity; }
  const std::string& QueueToken() const override { return _token; }

 private:

  // Pairs the comma-separated ids with the recipients by position. Numbering starts at 1, as 0
  // stands for a row of one recipient. OR REPLACE matters when a row is sent again: the earlier
  // child goes, and the new one starts with no delivery, that is, pending.
  void AddRecipients(std::int64_t row, const std::string& zelIds, const std::vector<std::string>& recipients) {
    sqlite::Statement add(_db, "INSERT OR REPLACE INTO zelsms_outbox_deliveries (outbox_id, recipient, phone, zel_id)"
                               " VALUES (?1, ?2, ?3, ?4)");
    std::size_t start = 0;
    for (std::size_t k = 0; k < recipients.size(); ++k) {
      const std::size_t comma = zelIds.find(',', start);
      const std::string id = zelIds.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // For "41,42" the first turn finds the comma at 2, takes "41" and moves to 3; the second
      // finds none, takes "42" and moves to 5, the length. substr accepts that position and gives
      // an empty text; one further would throw.
      start = comma == std::string::npos ? zelIds.size() : comma + 1;
      add.Bind(1, row)
          .Bind(2, static_cast<std::int64_t>(k + 1))
          .Bind(3, std::string_view(recipients[k]))
          .Bind(4, static_cast<std::int64_t>(std::atoll(id.c_str())))
          .Run();
    }
  }

  // A row of several recipients: delivered when all are, pending while any is, expired when
  // any expired, else failed (RowDeliveryOf).
  void RollUp(std::int64_t row) {
    // A comparison is 0 or 1 in SQLite, so each sum counts the children that match. Two delivered
    // and one expired: none pending, 2 is not 3, one expired, hence 'expired'. The order of the
    // cases decides, so pending has to come first. delivered_at is the latest of the children's,
    // and NULL until all are delivered.
    sqlite::Statement roll(
        _db,
        "UPDATE zelsms_outbox SET delivery = (SELECT CASE"
        "  WHEN sum(coalesce(delivery, 'pending') = 'pending') > 0 THEN 'pending'"
        "  WHEN sum(delivery = 'delivered') = count(*) THEN 'delivered'"
        "  WHEN sum(delivery = 'expired') > 0 THEN 'expired' ELSE 'failed' END"
        "  FROM zelsms_outbox_deliveries WHERE outbox_id = ?1),"
        " delivered_at = (SELECT CASE WHEN sum(delivery = 'delivered') = count(*) THEN max(delivered_at) END"
        "  FROM zelsms_outbox_deliveries WHERE outbox_id = ?1) WHERE id = ?1");
    roll.Bind(1, row).Run();
  }

  std::string _queue;
  std::string _token;
  std::shared_ptr<OutboxIdentity> _identity;
  // Null on connections that did not call Register.
  std::unique_ptr<ServiceLock> _lock;
  std::unique_ptr<FileWatch> _watch;
  bool _claiming = false;  // the busy wait may give up (the drain stopped)
  // Set by the wait handler and cleared as each claim begins.
  bool _gaveUp = false;
  // Declared last: its statements are finalised in the functions that make them.
  sqlite::Database _db;
};

}  // namespace

std::unique_ptr<OutboxStore> OpenSqliteOutbox(const std::string& queue, std::shared_ptr<OutboxIdentity> identity) {
  return std::make_unique<SqliteOutbox>(queue, std::move(identity));
}

}  // namespace zelsms::batch
