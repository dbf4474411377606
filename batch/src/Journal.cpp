#include "Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelsms::batch {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS batch (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rows (
  row        INTEGER PRIMARY KEY,
  line       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  recipients TEXT NOT NULL,
  parts      INTEGER NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('pending','sending','sent','refused','failed','unknown')),
  status     INTEGER,
  send_id    TEXT,
  zel_ids    TEXT,
  reason     TEXT,
  attempts   INTEGER NOT NULL DEFAULT 0,
  updated    TEXT
);
)";

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A journal on a read-only mount has no -shm to share and no writer to share it with: SQLite
// is told so (immutable), or it could not read a journal left in WAL mode.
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
                       error == ELOOP ? "the journal is a symbolic link; give the file itself"
                                      : std::string("cannot make the journal (") + std::strerror(error) + ")");
  }
  ::close(fd);
}

sqlite::Database Open(const std::string& path, Journal::Access access) {
  if (access == Journal::Access::ReadOnly) {
    if (!Exists(path)) throw InputError("no journal at " + path);
    return sqlite::Database(path, UriOf(path, OnReadOnlyMount(path)), SQLITE_OPEN_READONLY);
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
  if (access == Access::ReadOnly) {
    // Only read: a file that is not a journal is refused without a byte written to it.
    sqlite::Statement probe(_db, "SELECT count(*) FROM batch WHERE key = 'sha256'");
    if (!probe.Step() || probe.Integer(0) == 0) throw InputError(path + " holds no batch");
    sqlite::Statement rows(_db, "SELECT row, line, id, recipients, parts, state, status, zel_ids, reason FROM rows LIMIT 0");
    return;
  }
  // WAL: a commit appends to the log instead of rewriting pages; FULL: a commit is on disk
  // when it returns, so "sending" survives a power cut.
  _db.Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", StorageError::When::Opening);
  _db.Execute(kSchema, StorageError::When::Opening);
  _addRow.emplace(_db, "INSERT INTO rows (row, line, id, recipients, parts, state) VALUES (?, ?, ?, ?, ?, 'pending')");
  _markSending.emplace(_db, "UPDATE rows SET state = 'sending', attempts = attempts + 1, updated = ? WHERE row = ?");
  _record.emplace(_db,
                  "UPDATE rows SET state = ?, status = ?, send_id = ?, zel_ids = ?, reason = ?, updated = ? WHERE row = ?");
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

void Journal::AddRow(const JournalRow& row) {
  _addRow->Bind(1, static_cast<std::int64_t>(row.row))
      .Bind(2, static_cast<std::int64_t>(row.line))
      .Bind(3, row.id)
      .Bind(4, row.to)
      .Bind(5, row.parts)
      .Run();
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

std::vector<RowState> Journal::States() {
  std::vector<RowState> states(1, RowState::Pending);
  sqlite::Statement statement(_db, "SELECT row, state FROM rows ORDER BY row");
  while (statement.Step()) {
    const auto row = static_cast<std::size_t>(statement.Integer(0));
    if (row >= states.size()) states.resize(row + 1, RowState::Pending);
    states[row] = RowStateNamed(statement.Text(1)).value_or(RowState::Unknown);
  }
  return states;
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

void Journal::ForEachRow(const std::function<void(const ReportRow&)>& each) {
  sqlite::Statement s(_db, "SELECT line, id, recipients, state, status, zel_ids, reason FROM rows ORDER BY row");
  while (s.Step()) {
    ReportRow row;
    row.line = static_cast<std::size_t>(s.Integer(0));
    row.id = s.Text(1);
    row.to = s.Text(2);
    row.state = RowStateNamed(s.Text(3)).value_or(RowState::Unknown);
    if (!s.IsNull(4)) row.status = static_cast<int>(s.Integer(4));
    row.zelIds = s.Text(5);
    row.reason = s.Text(6);
    each(row);
  }
}

}  // namespace zelsms::batch
