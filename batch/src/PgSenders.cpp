#include "PgSenders.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zelsms::batch::pg {
namespace {

std::string Seconds(std::chrono::seconds lease) { return std::to_string(lease.count()) + " seconds"; }

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

class PgLease final : public SenderLease {
 public:
  PgLease(const std::string& uri, const std::string& schema, std::string campaign, std::string id,
          std::chrono::seconds lease)
      : _connection(uri), _campaign(std::move(campaign)), _id(std::move(id)), _lease(lease) {
    _connection.Execute("SELECT set_config('search_path', $1, false)", {"\"" + schema + "\""},
                        StorageError::When::Opening);
    NameSession(_connection, _id);
  }

  bool Renew() override {
    // Never once lapsed: another sender may have settled its rows already.
    const Result renewed = _connection.Execute(
        "UPDATE senders SET lease_until = now() + $3::interval, heartbeat = now() "
        "WHERE campaign = $1 AND id = $2 AND lease_until > now() AND NOT stopped",
        {_campaign, _id, Seconds(_lease)});
    return renewed.Changed() == 1;
  }

  void SettleLapsed() override { SettleLapsedSenders(_connection, _campaign); }

  void Stop() override {
    // Only a lease still alive is given up: one that lapsed stays so (the report tells a
    // sender that left from one that was frozen or cut off past its lease).
    _connection.Execute("UPDATE senders SET stopped = true, lease_until = least(lease_until, now()) "
                        "WHERE campaign = $1 AND id = $2 AND lease_until > now() AND NOT stopped",
                        {_campaign, _id});
    SettleLapsedSenders(_connection, _campaign);
  }

 private:
  Connection _connection;
  std::string _campaign, _id;
  std::chrono::seconds _lease;
};

}  // namespace

void NameSession(Connection& connection, const std::string& id) {
  connection.Execute("SELECT set_config('application_name', $1, false)", {id.substr(0, 63)});
}

std::string NewSenderId() {
  static std::atomic<unsigned> made{0};
  const auto start = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const unsigned sequence = made++;
  return HostName() + ":" + std::to_string(::getpid()) + ":" + std::to_string(start) +
         (sequence > 0 ? "." + std::to_string(sequence) : "");
}

std::string LeaseAlive(int campaign, int me) {
  const std::string c = "$" + std::to_string(campaign), m = "$" + std::to_string(me);
  return "EXISTS (SELECT 1 FROM senders s WHERE s.campaign = " + c + " AND s.id = " + m +
         " AND s.lease_until > now() AND NOT s.stopped)";
}

void RegisterSender(Connection& connection, const std::string& campaign, const std::string& id,
                    std::chrono::seconds lease) {
  const std::size_t colon = id.find(':');
  const std::size_t second = id.find(':', colon + 1);
  connection.Execute("INSERT INTO senders (campaign, id, host, pid, lease_until) "
                     "VALUES ($1, $2, $3, $4, now() + $5::interval)",
                     {campaign, id, id.substr(0, colon), id.substr(colon + 1, second - colon - 1), Seconds(lease)});
}

// Whether process `pid` of this host is gone (a zombie not yet reaped is not), and the server
// has ended its sessions too (`connected`: one named after the sender is still there), so
// that no statement of it is still running there.
bool GoneFromThisHost(std::int64_t pid, bool connected) {
  return !connected && pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// SQL for whether a session named after sender `s.id` is open (application_name, which the
// server cuts to 63 bytes).
constexpr const char* kConnected =
    "EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.application_name = left(s.id, 63))";

// A sender of this host whose process is gone sends nothing more: its lease is given up at
// once rather than waited out (a crashed run resumed on the same machine goes on at once).
// A process id that came back for another process only leaves the lease to lapse by itself.
void EndSendersGoneFromThisHost(Connection& connection, const std::string& campaign) {
  const Result ours = connection.Execute(
      std::string("SELECT s.id, s.pid, ") + kConnected +
          " FROM senders s WHERE s.campaign = $1 AND s.host = $2 AND s.lease_until > now() AND NOT s.stopped",
      {campaign, HostName()});
  for (int k = 0; k < ours.Rows(); ++k) {
    if (!GoneFromThisHost(ours.Integer(k, 1), ours.Text(k, 2) == "t")) continue;
    // Its lease ends, and it is not marked stopped: it did not leave, it died.
    connection.Execute("UPDATE senders SET lease_until = least(lease_until, now()) WHERE campaign = $1 AND id = $2",
                       {campaign, ours.Text(k, 0)});
  }
}

void SettleLapsedSenders(Connection& connection, const std::string& campaign) {
  EndSendersGoneFromThisHost(connection, campaign);
  // Rows that were marked may have left: unknown, never sent again without --resend-unknown.
  // The others were never marked, and go back as they were. A claim by no live sender at all
  // (one whose row is gone) is let go the same way.
  connection.Execute(
      "UPDATE rows SET claimed_by = NULL, "
      "reason = CASE WHEN state = 'sending' THEN $2 ELSE reason END, "
      "state = CASE WHEN state = 'sending' THEN 'unknown' ELSE state END "
      "WHERE campaign = $1 AND ((claimed_by IS NULL AND state = 'sending') OR (claimed_by IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM senders s WHERE s.campaign = $1 AND s.id = rows.claimed_by AND s.lease_until > now() "
      "AND NOT s.stopped)))",
      {campaign, std::string(kInFlightWhenSenderStopped)});
}

std::size_t CountLiveSenders(Connection& connection, const std::string& campaign) {
  // Read only (a report counts them too): a sender of this host whose process is gone is not
  // counted, whether or not its lease was given up yet.
  const Result live = connection.Execute(
      std::string("SELECT s.host, s.pid, ") + kConnected +
          " FROM senders s WHERE s.campaign = $1 AND s.lease_until > now() AND NOT s.stopped",
      {campaign});
  std::size_t count = 0;
  const std::string host = HostName();
  for (int k = 0; k < live.Rows(); ++k) {
    count += !(live.Text(k, 0) == host && GoneFromThisHost(live.Integer(k, 1), live.Text(k, 2) == "t"));
  }
  return count;
}

std::vector<CampaignSender> ListSenders(Connection& connection, const std::string& campaign) {
  const Result found = connection.Execute(
      std::string("SELECT s.id, s.host, s.pid, to_char(s.started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                  "s.sent, s.lease_until > now() AND NOT s.stopped, ") +
          kConnected + ", s.stopped FROM senders s WHERE s.campaign = $1 ORDER BY s.started, s.id",
      {campaign});
  std::vector<CampaignSender> senders;
  for (int k = 0; k < found.Rows(); ++k) {
    CampaignSender sender;
    sender.id = found.Text(k, 0);
    sender.host = found.Text(k, 1);
    sender.pid = found.Integer(k, 2);
    sender.started = found.Text(k, 3);
    sender.sent = static_cast<std::size_t>(found.Integer(k, 4));
    sender.alive = found.Text(k, 5) == "t" &&
                   !(sender.host == HostName() && GoneFromThisHost(sender.pid, found.Text(k, 6) == "t"));
    sender.left = !sender.alive && found.Text(k, 7) == "t";
    senders.push_back(std::move(sender));
  }
  return senders;
}

std::unique_ptr<SenderLease> MakeLease(const std::string& uri, const std::string& schema, const std::string& campaign,
                                       const std::string& id, std::chrono::seconds lease) {
  return std::make_unique<PgLease>(uri, schema, campaign, id, lease);
}

}  // namespace zelsms::batch::pg
