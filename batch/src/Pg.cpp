#include "Pg.h"

#include "Module.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zelsms::batch::pg {

const PgApi& Pq() {
  // Loaded once, by the first caller, and kept until the process ends, after every
  // connection (each belongs to a run or a report).
  static Module module("zelsms-pq.so");
  static const PgApi* const api = [] {
    const auto entry = reinterpret_cast<PgApiEntry>(module.Symbol(kPgApiSymbol));
    return entry ? entry() : nullptr;
  }();
  if (!api) throw StorageError(StorageError::When::Opening, "PostgreSQL", module.Failure());
  return *api;
}

namespace {

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { Pq().conninfoFree(options); }
};

struct FreeText {
  void operator()(char* text) const { Pq().freemem(text); }
};

// The URI as messages show it: what the user gave, which holds no password (refused), with
// nothing after a '?' so that options never show either.
std::string NameOf(const std::string& uri) { return uri.substr(0, uri.find('?')); }

void RefusePassword(const std::string& uri) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> options(Pq().conninfoParse(uri.c_str(), &error));
  if (!options) {
    std::unique_ptr<char, FreeText> owned(error);
    throw InputError("the journal's database URI cannot be read (" + std::string(error ? error : "no memory") + ")");
  }
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val) {
      throw InputError("the journal's database URI holds a password, which any user could read in the process list; "
                       "give it in PGPASSWORD, ~/.pgpass or a service file instead");
    }
  }
}

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::int64_t Result::Integer(int row, int column) const {
  return std::strtoll(Pq().getvalue(_result.get(), row, column), nullptr, 10);
}

// PostgreSQL writes a point whatever the program's locale, which strtod would follow.
double Result::Real(int row, int column) const {
  const char* text = Pq().getvalue(_result.get(), row, column);
  double value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

std::int64_t Result::Changed() const {
  const char* changed = _result ? Pq().cmdTuples(_result.get()) : "";
  return *changed ? std::strtoll(changed, nullptr, 10) : 0;
}

bool IsDatabaseUri(const std::string& journal) {
  return journal.rfind("postgresql://", 0) == 0 || journal.rfind("postgres://", 0) == 0;
}

Connection::Connection(const std::string& uri) : _name(NameOf(uri)) {
  RefusePassword(uri);
  // A link that dies without a word (a cable, a firewall's idle cut, a host gone) would keep
  // a statement waiting for as long as the system's TCP retries last, a quarter hour: the
  // sender's lease has long lapsed by then, and its process hangs for nothing. Keep-alives
  // and a bound on unacknowledged data end such a connection in about half a minute. They
  // come before the URI, so that a URI that sets them itself wins.
  static const char* const keywords[] = {"keepalives",       "keepalives_idle", "keepalives_interval",
                                         "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* const values[] = {"1", "10", "5", "3", "30000", uri.c_str(), nullptr};
  _connection.reset(Pq().connectdbParams(keywords, values, 1));
  if (!_connection) throw StorageError(StorageError::When::Opening, _name, "cannot connect (no memory)");
  if (Pq().status(_connection.get()) != CONNECTION_OK) {
    throw StorageError(StorageError::When::Opening, _name,
                       "cannot connect (" + Trimmed(Pq().errorMessage(_connection.get())) + ")");
  }
  // A notice ("schema already exists, skipping") is not an error, and libpq would print it
  // on standard error, in the middle of a command's output: statements' statuses say all.
  Pq().setNoticeProcessor(_connection.get(), [](void*, const char*) {}, nullptr);
}

Result Connection::Execute(const std::string& sql, const Values& values, StorageError::When when) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const Value& value : values) pointers.push_back(value ? value->c_str() : nullptr);
  Result result(Pq().execParams(_connection.get(), sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                             pointers.data(), nullptr, nullptr, 0));
  const ExecStatusType status = result.Status();
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw StorageError(when, _name, Trimmed(result.Message().empty() ? Pq().errorMessage(_connection.get())
                                                                     : result.Message().c_str()));
  }
  return result;
}

std::string ArrayOf(const Values& values) {
  std::string array = "{";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k) array += ',';
    if (!values[k]) {
      array += "NULL";
      continue;
    }
    array += '"';
    for (const char c : *values[k]) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

Transaction::Transaction(Connection& connection) : _connection(connection) { _connection.Execute("BEGIN"); }

Transaction::~Transaction() {
  if (!_open) return;
  try {
    _connection.Execute("ROLLBACK");
  } catch (const StorageError&) {
    // A connection that is gone has rolled back by itself; the error that unwinds is the one to tell.
  }
}

void Transaction::Commit() {
  _open = false;
  _connection.Execute("COMMIT");
}

}  // namespace zelsms::batch::pg
