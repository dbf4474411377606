// The outbox in PostgreSQL, in the application's own schema so that it inserts in its own
// transaction. Several services share it: each registers with a lease (a row of
// zelsms_outbox_services, its end in the server's clock), claims with FOR UPDATE SKIP LOCKED,
// and marks a row sending only in a statement that checks its claim and its lease at once.
// An INSERT trigger sends NOTIFY, so that a plain INSERT wakes the services. Their sends take
// their slots from the account's rate budget in the journal's schema of the same database.
#include <cstdlib>

#include "OutboxStore.h"
#include "Pg.h"
#include "PgJournal.h"

namespace zelsms::batch {
namespace {

using pg::Value;

// The schema's name goes into SQL as an identifier and into the channel's name, which no
// statement can take as values: only plain lower-case names are taken, short enough that
// "zelsms_outbox_" and it fit PostgreSQL's 63 bytes.
std::string CheckedSchema(const std::string& schema) {
  const bool plain = !schema.empty() && schema.size() <= 49 && !(schema[0] >= '0' && schema[0] <= '9') &&
                     schema.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
  if (!plain) {
    throw InputError("a schema is named with at most 49 lower-case letters, digits and _ (not starting with a digit), "
                     "not \"" + schema + "\"");
  }
  return schema;
}

std::string Number(std::int64_t value) { return std::to_string(value); }
Value Bool(bool value) { return std::string(value ? "t" : "f"); }

// Every statement of the schema, one a call (PQexecParams takes one), in order; `q` is the
// schema's quoted name.
std::vector<std::string> SchemaStatements(const std::string& schema) {
  const std::string q = "\"" + schema + "\"";
  const std::string channel = "zelsms_outbox_" + schema;
  return {
      "CREATE TABLE " + q + ".zelsms_outbox_meta (key text PRIMARY KEY, value text NOT NULL)",
      "INSERT INTO " + q + ".zelsms_outbox_meta (key, value) VALUES ('schema_version', '1'),"
          " ('queue_token', substr(md5(gen_random_uuid()::text), 1, 12))",
      "CREATE TABLE " + q + R"(.zelsms_outbox (
  id bigserial PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now(),
  recipients text NOT NULL,
  message text NOT NULL,
  app_key text UNIQUE,
  sender text,
  send_at timestamptz,
  ptp boolean,
  priority integer NOT NULL DEFAULT 0,
  state text NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','sending','sent','refused','deferred','failed','unknown')),
  reason text,
  zel_ids text,
  attempts integer NOT NULL DEFAULT 0,
  sent_at timestamptz,
  delivery text,
  delivery_state text,
  delivered_at timestamptz,
  claimed_by bigint,
  retry_at timestamptz))",
      "CREATE INDEX zelsms_outbox_due ON " + q +
          ".zelsms_outbox (priority DESC, id) WHERE claimed_by IS NULL AND state IN ('pending', 'deferred', 'failed')",
      "CREATE INDEX zelsms_outbox_claimed ON " + q + ".zelsms_outbox (claimed_by) WHERE claimed_by IS NOT NULL",
      "CREATE INDEX zelsms_outbox_tracked ON " + q +
          ".zelsms_outbox (id) WHERE state = 'sent' AND coalesce(delivery, 'pending') = 'pending'",
      "CREATE TABLE " + q + ".zelsms_outbox_deliveries (" + R"(
  outbox_id bigint NOT NULL REFERENCES )" + q + R"(.zelsms_outbox (id) ON DELETE CASCADE,
  recipient integer NOT NULL,
  phone text NOT NULL,
  zel_id bigint NOT NULL,
  delivery text,
  delivery_state text,
  delivered_at timestamptz,
  PRIMARY KEY (outbox_id, recipient)))",
      "CREATE INDEX zelsms_outbox_deliveries_open ON " + q +
          ".zelsms_outbox_deliveries (outbox_id, recipient) WHERE coalesce(delivery, 'pending') = 'pending'",
      "CREATE TABLE " + q + ".zelsms_outbox_services (id bigserial PRIMARY KEY, name text NOT NULL,"
          " started_at timestamptz NOT NULL DEFAULT now(), lease_until timestamptz NOT NULL)",
      // Positional parameters, so that no argument's name can be read as a column's; the
      // table named with its schema, and the function's own search_path fixed, so that an
      // application's search_path cannot lead it to another table.
      "CREATE FUNCTION " + q + ".zelsms_enqueue(recipients text, message text, app_key text DEFAULT NULL,"
          " sender text DEFAULT NULL, send_at timestamptz DEFAULT NULL, ptp boolean DEFAULT NULL,"
          " priority integer DEFAULT 0) RETURNS bigint LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$"
          " INSERT INTO " + q + ".zelsms_outbox (recipients, message, app_key, sender, send_at, ptp, priority)"
          " VALUES ($1, $2, $3, $4, $5, $6, coalesce($7, 0)) RETURNING id $$",
      "CREATE FUNCTION " + q + ".zelsms_outbox_notify() RETURNS trigger LANGUAGE plpgsql"
          " SET search_path = pg_catalog, pg_temp AS $$ BEGIN PERFORM pg_notify(TG_ARGV[0], ''); RETURN NULL; END $$",
      "CREATE TRIGGER zelsms_outbox_notify AFTER INSERT ON " + q + ".zelsms_outbox FOR EACH STATEMENT"
          " EXECUTE FUNCTION " + q + ".zelsms_outbox_notify('" + channel + "')",
  };
}

// Where the database keeps its gateway accounts' rate budgets: the journal's own schema (as
// its runs name it unless told otherwise), beside the batch campaigns of the database, so that
// a service and a campaign that send for one account take their slots from one budget. The
// queue's schema is the application's and holds only the queue. The campaign name only
// opens the schema; none is made or read under it.
const JournalName kBudgets{"", "-", "zelsms"};

constexpr const char* kDue =
    "claimed_by IS NULL AND state IN ('pending', 'deferred', 'failed')"
    " AND (state IN ('pending', 'deferred') OR (state = 'failed' AND attempts < 3))"
    " AND (send_at IS NULL OR send_at <= clock_timestamp()) AND (retry_at IS NULL OR retry_at <= clock_timestamp())";
// A row's claim is of a service that is no longer registered (its lease lapsed and was ended,
// or it stopped).
constexpr const char* kGone = "NOT EXISTS (SELECT 1 FROM zelsms_outbox_services s WHERE s.id = o.claimed_by)";
constexpr const char* kLive =
    "EXISTS (SELECT 1 FROM zelsms_outbox_services WHERE id = $1 AND lease_until > clock_timestamp())";

std::string ClaimSql() {
  return std::string("UPDATE zelsms_outbox o SET claimed_by = $1 FROM (SELECT id FROM zelsms_outbox WHERE ") + kDue +
         " ORDER BY priority DESC, id LIMIT $2 FOR UPDATE SKIP LOCKED) due WHERE o.id = due.id AND " + kLive +
         " RETURNING o.id, o.recipients, o.message, coalesce(o.app_key, ''), coalesce(o.sender, ''), o.ptp,"
         " o.priority, o.attempts, extract(epoch FROM clock_timestamp() - o.created_at)";
}

class PgOutbox final : public OutboxStore {
 public:
  // The first connection of a service makes the schema; `identity` is its, shared.
  PgOutbox(const std::string& uri, const std::string& schema, std::shared_ptr<OutboxIdentity> identity, bool first)
      : _uri(uri), _schema(CheckedSchema(schema)), _identity(std::move(identity)), _connection(uri) {
    if (first) Make();
    // The queue's tables, and nothing of another schema the role's search_path may name.
    _connection.Execute("SELECT set_config('search_path', $1, false)", {"\"" + _schema + "\""},
                        StorageError::When::Opening);
    const pg::Result token = _connection.Execute("SELECT value FROM zelsms_outbox_meta WHERE key = 'queue_token'", {},
                                                 StorageError::When::Opening);
    if (token.Rows() > 0) _token = token.Text(0, 0);
  }

  std::unique_ptr<OutboxStore> Another() override { return std::make_unique<PgOutbox>(_uri, _schema, _identity, false); }

  void Register(std::chrono::milliseconds lease, const std::string& name) override {
    const pg::Result made = _connection.Execute(
        "INSERT INTO zelsms_outbox_services (name, lease_until) VALUES ($1, clock_timestamp() + $2 * interval '1 ms')"
        " RETURNING id",
        {name, Number(lease.count())});
    _identity->service = made.Integer(0, 0);
    _identity->live = true;
    (void)Reap();
  }

  bool Renew(std::chrono::milliseconds lease) override {
    const pg::Result renewed = _connection.Execute(
        "UPDATE zelsms_outbox_services SET lease_until = clock_timestamp() + $2 * interval '1 ms'"
        " WHERE id = $1 AND lease_until > clock_timestamp()",
        {Number(_identity->service), Number(lease.count())});
    _identity->live = renewed.Changed() == 1;
    return _identity->live;
  }

  void Unregister() override {
    const Value me = Number(_identity->service);
    _identity->live = false;
    pg::Transaction ending(_connection);
    _connection.Execute("DELETE FROM zelsms_outbox_services WHERE id = $1", {me});
    (void)SettleClaims("o.claimed_by = $2", {me});
    ending.Commit();
  }

  // The unknown rows keep the lapsed service's id, so that its answer, should it still come,
  // is written in their place; its id is never given again. The rows are settled by whose
  // claim they carry, a service gone, and not by the services this call ends: a lapsed
  // service's late write can give a row back its claim after the service was ended (an
  // answer that keeps it for another try, or a write that crossed this one), and such a row
  // would otherwise be no one's to send or to settle. Any service's next call settles it.
  std::size_t Reap() override {
    _connection.Execute("DELETE FROM zelsms_outbox_services WHERE lease_until < clock_timestamp()");
    return SettleClaims(kGone);
  }

  // The claim's own statement, planned (and not run) as it would be now: the row is read
  // through the partial index zelsms_outbox_due, whatever the backlog.
  std::vector<std::string> ClaimPlan(std::size_t most) override {
    const pg::Result plan = _connection.Execute("EXPLAIN " + ClaimSql(),
                                                {Number(_identity->service), Number(static_cast<std::int64_t>(most))});
    std::vector<std::string> lines;
    for (int k = 0; k < plan.Rows(); ++k) lines.push_back(plan.Text(k, 0));
    return lines;
  }

  std::vector<OutboxRow> Claim(std::size_t most) override {
    const std::int64_t me = _identity->service;
    const pg::Result claimed = _connection.Execute(ClaimSql(), {Number(me), Number(static_cast<std::int64_t>(most))});
    std::vector<OutboxRow> rows;
    for (int k = 0; k < claimed.Rows(); ++k) {
      OutboxRow row;
      row.id = claimed.Integer(k, 0);
      row.recipients = claimed.Text(k, 1);
      row.message = claimed.Text(k, 2);
      row.appKey = claimed.Text(k, 3);
      row.sender = claimed.Text(k, 4);
      if (!claimed.IsNull(k, 5)) row.ptp = claimed.Text(k, 5) == "t";
      row.priority = claimed.Integer(k, 6);
      row.attempts = static_cast<int>(claimed.Integer(k, 7));
      row.queuedSeconds = claimed.Real(k, 8);
      row.service = me;
      rows.push_back(std::move(row));
    }
    InClaimOrder(rows);
    return rows;
  }

  bool MarkSending(const OutboxRow& row) override {
    const pg::Result marked = _connection.Execute(
        std::string("UPDATE zelsms_outbox SET state = 'sending' WHERE id = $2 AND claimed_by = $1"
                    " AND state IN ('pending', 'deferred', 'failed') AND ") + kLive,
        {Number(row.service), Number(row.id)});
    return marked.Changed() == 1;
  }

  void Record(const OutboxRow& row, const OutboxWrite& write) override {
    const RowOutcome& outcome = write.outcome;
    const bool sent = outcome.state == RowState::Sent;
    pg::Values places, phones, ids;
    if (sent && write.recipients.size() > 1) {
      std::size_t start = 0;
      for (std::size_t k = 0; k < write.recipients.size(); ++k) {
        const std::size_t comma = outcome.zelIds.find(',', start);
        places.emplace_back(Number(static_cast<std::int64_t>(k + 1)));
        phones.emplace_back(write.recipients[k]);
        ids.emplace_back(outcome.zelIds.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? outcome.zelIds.size() : comma + 1;
      }
    }
    // One statement, so one round trip and one commit: the row and its recipients.
    _connection.Execute(
        "WITH updated AS (UPDATE zelsms_outbox SET state = $2, reason = nullif($3, ''), zel_ids = nullif($4, ''),"
        "  attempts = $5, sent_at = CASE WHEN $6::boolean THEN clock_timestamp() ELSE sent_at END,"
        "  claimed_by = CASE WHEN $7::boolean THEN claimed_by ELSE NULL END,"
        "  retry_at = CASE WHEN $8::bigint IS NULL THEN retry_at ELSE clock_timestamp() + $8::bigint * interval '1 ms' END"
        "  WHERE id = $1 AND claimed_by = $9 RETURNING id)"
        " INSERT INTO zelsms_outbox_deliveries (outbox_id, recipient, phone, zel_id)"
        " SELECT u.id, t.place, t.phone, t.zel_id FROM updated u,"
        "  unnest($10::integer[], $11::text[], $12::bigint[]) AS t (place, phone, zel_id)"
        " ON CONFLICT DO NOTHING",
        {Number(row.id), std::string(OutboxStateName(outcome.state)), outcome.reason, outcome.zelIds,
         Number(write.attempts), Bool(sent), Bool(write.keepClaim),
         write.dueIn ? Value(Number(write.dueIn->count())) : Value(), Number(row.service), pg::ArrayOf(places),
         pg::ArrayOf(phones), pg::ArrayOf(ids)});
  }

  void Release(const OutboxRow& row) override {
    _connection.Execute("UPDATE zelsms_outbox SET claimed_by = NULL WHERE id = $1 AND claimed_by = $2"
                        " AND state NOT IN ('sending', 'unknown')",
                        {Number(row.id), Number(row.service)});
  }

  std::vector<std::pair<std::string, std::string>> KeysTaken(std::int64_t id,
                                                             const std::vector<std::string>& keys) override {
    const pg::Result rows = _connection.Execute(
        "SELECT app_key, recipients FROM zelsms_outbox WHERE app_key = ANY($2::text[]) AND id <> $1",
        {Number(id), pg::ArrayOf(pg::Values(keys.begin(), keys.end()))});
    std::vector<std::pair<std::string, std::string>> taken;
    for (int k = 0; k < rows.Rows(); ++k) taken.emplace_back(rows.Text(k, 0), rows.Text(k, 1));
    return taken;
  }

  std::vector<std::pair<RowState, std::size_t>> Depth() override {
    std::vector<std::pair<RowState, std::size_t>> depth = EmptyDepth();
    const pg::Result counted = _connection.Execute("SELECT state, count(*) FROM zelsms_outbox GROUP BY state");
    for (int k = 0; k < counted.Rows(); ++k) {
      AddToDepth(depth, counted.Text(k, 0), static_cast<std::size_t>(counted.Integer(k, 1)));
    }
    return depth;
  }

  std::vector<std::string> ResendUnknown(const std::vector<std::string>& keys) override {
    std::vector<std::string> missing;
    pg::Transaction resending(_connection);
    for (const std::string& key : keys) {
      const pg::Result done = _connection.Execute(
          "UPDATE zelsms_outbox SET state = 'pending', attempts = 0, claimed_by = NULL, reason = NULL, retry_at = NULL"
          " WHERE app_key = $1 AND state = 'unknown'",
          {key});
      if (done.Changed() != 1) missing.push_back(key);
    }
    // The trigger wakes the services on an insert; rows made pending again wake them too.
    if (missing.size() < keys.size()) {
      _connection.Execute("SELECT pg_notify($1, '')", {"zelsms_outbox_" + _schema});
    }
    resending.Commit();
    return missing;
  }

  std::vector<OutboxDelivery> OpenDeliveries(std::size_t most) override {
    const pg::Result open = _connection.Execute(
        "SELECT id, 0, zel_ids, extract(epoch FROM clock_timestamp() - sent_at), coalesce(delivery_state, '')"
        " FROM zelsms_outbox WHERE state = 'sent' AND coalesce(delivery, 'pending') = 'pending'"
        " AND position(',' IN zel_ids) = 0"
        " UNION ALL SELECT d.outbox_id, d.recipient, d.zel_id::text, extract(epoch FROM clock_timestamp() - o.sent_at),"
        " coalesce(d.delivery_state, '') FROM zelsms_outbox_deliveries d JOIN zelsms_outbox o ON o.id = d.outbox_id"
        " WHERE coalesce(d.delivery, 'pending') = 'pending' LIMIT $1",
        {Number(static_cast<std::int64_t>(most))});
    std::vector<OutboxDelivery> deliveries;
    for (int k = 0; k < open.Rows(); ++k) {
      OutboxDelivery d;
      d.row = open.Integer(k, 0);
      d.recipient = static_cast<int>(open.Integer(k, 1));
      d.zelId = std::strtoll(open.Text(k, 2).c_str(), nullptr, 10);
      d.sinceSent = open.Real(k, 3);
      d.state = open.Text(k, 4);
      deliveries.push_back(d);
    }
    return deliveries;
  }

  void RecordDeliveries(const std::vector<DeliveryWrite>& writes) override {
    pg::Transaction recording(_connection);
    for (const DeliveryWrite& w : writes) {
      if (w.id.recipient == 0) {
        _connection.Execute("UPDATE zelsms_outbox SET delivery = $2, delivery_state = $3, delivered_at ="
                            " CASE WHEN $2 = 'delivered' THEN clock_timestamp() ELSE delivered_at END WHERE id = $1",
                            {Number(w.id.row), w.delivery, w.stateName});
        continue;
      }
      _connection.Execute(
          "UPDATE zelsms_outbox_deliveries SET delivery = $3, delivery_state = $4, delivered_at ="
          " CASE WHEN $3 = 'delivered' THEN clock_timestamp() ELSE delivered_at END"
          " WHERE outbox_id = $1 AND recipient = $2",
          {Number(w.id.row), Number(w.id.recipient), w.delivery, w.stateName});
      // RowDeliveryOf: delivered when all are, pending while any is, expired when any expired.
      _connection.Execute(
          "UPDATE zelsms_outbox o SET delivery = r.delivery, delivered_at = r.delivered_at FROM ("
          " SELECT CASE WHEN bool_or(coalesce(delivery, 'pending') = 'pending') THEN 'pending'"
          "  WHEN bool_and(delivery = 'delivered') THEN 'delivered'"
          "  WHEN bool_or(delivery = 'expired') THEN 'expired' ELSE 'failed' END AS delivery,"
          "  CASE WHEN bool_and(delivery = 'delivered') THEN max(delivered_at) END AS delivered_at"
          " FROM zelsms_outbox_deliveries WHERE outbox_id = $1) r WHERE o.id = $1",
          {Number(w.id.row)});
    }
    recording.Commit();
  }

  int WakeFd() override {
    if (!_listen) {
      _listen = std::make_unique<pg::Connection>(_uri);
      _listen->Execute("LISTEN \"zelsms_outbox_" + _schema + "\"", {}, StorageError::When::Opening);
    }
    return pg::Pq().socket(_listen->Raw());
  }

  void Drain() override {
    if (!_listen) return;
    if (pg::Pq().consumeInput(_listen->Raw()) == 0) {
      // The connection is gone: a new one is made on the next wait, and the poll covers the gap.
      _listen.reset();
      return;
    }
    while (PGnotify* note = pg::Pq().notifies(_listen->Raw())) pg::Pq().freemem(note);
  }

  std::unique_ptr<RateBudget> SharedRate(const Account& account, double cap, Clock& clock) override {
    if (account.gateway.empty()) return nullptr;
    return PgJournal(Budgets(), PgJournal::Access::Reader).SharedRate(account, cap, clock);
  }

  OutboxIdentity& Identity() override { return *_identity; }
  const std::string& QueueToken() const override { return _token; }

 private:
  // The rows claimed by a service that has ended, those `whose` names (of the row `o`): a
  // marked one becomes unknown and keeps the claim, so that a late answer is still written
  // there; any other is freed. In one pass over the claimed rows, of which the unknown ones
  // may be many. How many became unknown.
  std::size_t SettleClaims(const std::string& whose, pg::Values more = {}) {
    pg::Values values{std::string(kOutboxLapsedReason)};
    values.insert(values.end(), more.begin(), more.end());
    const pg::Result settled = _connection.Execute(
        "WITH settled AS (UPDATE zelsms_outbox o SET"
        "   state = CASE WHEN o.state = 'sending' THEN 'unknown' ELSE o.state END,"
        "   reason = CASE WHEN o.state = 'sending' THEN $1 ELSE o.reason END,"
        "   claimed_by = CASE WHEN o.state = 'sending' THEN o.claimed_by END"
        "   WHERE o.claimed_by IS NOT NULL AND o.state <> 'unknown' AND " + whose + " RETURNING o.state)"
        " SELECT count(*) FILTER (WHERE state = 'unknown') FROM settled",
        values);
    return static_cast<std::size_t>(settled.Integer(0, 0));
  }

  // Made under a lock of its own, so that two services starting on a new database do not
  // both make it; a schema made already is only checked.
  void Make() {
    pg::Transaction making(_connection);
    _connection.Execute("SELECT pg_advisory_xact_lock(hashtextextended('zelsms outbox ' || $1, 0))", {_schema});
    const pg::Result exists = _connection.Execute("SELECT to_regclass($1) IS NOT NULL",
                                                  {"\"" + _schema + "\".zelsms_outbox_meta"});
    if (exists.Text(0, 0) != "t") {
      // Made only when missing: CREATE SCHEMA asks for the database's CREATE even when the
      // schema is there, and a service's role may own its schema and no more.
      const pg::Result schema = _connection.Execute("SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)",
                                                    {_schema});
      if (schema.Text(0, 0) != "t") _connection.Execute("CREATE SCHEMA \"" + _schema + "\"");
      for (const std::string& statement : SchemaStatements(_schema)) _connection.Execute(statement);
    }
    const pg::Result version = _connection.Execute(
        "SELECT value FROM \"" + _schema + "\".zelsms_outbox_meta WHERE key = 'schema_version'", {},
        StorageError::When::Opening);
    if (version.Rows() == 0 || std::atoi(version.Text(0, 0).c_str()) > kOutboxSchemaVersion) {
      throw InputError(_connection.Name() + ": the queue in schema " + _schema + " was made by a newer zelsms");
    }
    making.Commit();
    // The budgets' schema made or brought up by the journal's own steps where it lacks them,
    // with the queue, by the role that makes the queue.
    const pg::Result budgets = _connection.Execute("SELECT to_regclass($1) IS NOT NULL",
                                                   {"\"" + Budgets().schema + "\".rate_budgets"});
    if (budgets.Text(0, 0) != "t") (void)PgJournal(Budgets(), PgJournal::Access::Run);
  }

  [[nodiscard]] JournalName Budgets() const {
    JournalName name = kBudgets;
    name.journal = _uri;
    return name;
  }

  std::string _uri, _schema, _token;
  std::shared_ptr<OutboxIdentity> _identity;
  pg::Connection _connection;
  std::unique_ptr<pg::Connection> _listen;
};

}  // namespace

std::unique_ptr<OutboxStore> OpenPgOutbox(const std::string& uri, const std::string& schema,
                                          std::shared_ptr<OutboxIdentity> identity) {
  const bool first = identity == nullptr;
  if (first) identity = std::make_shared<OutboxIdentity>();
  return std::make_unique<PgOutbox>(uri, schema, std::move(identity), first);
}

}  // namespace zelsms::batch
