/*
 * Keeps one tracker per campaign through a row in trackers that names its holder and the moment
 * its lease ends, in the server's clock. Construction either takes the row or throws InputError,
 * Renew pushes the end forward, and destruction brings it to now. The holder text made at
 * construction ties these together: once another tracker has the row, this one's statements match
 * nothing.
 */
#include "PgTrackingLease.h"

#include <unistd.h>

#include <array>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

// This process on this machine, and when it took the lease: never the same for two trackers.
std::string ThisTracker() {
  std::array<char, 256> host{};
  // One byte is held back so that the zero-filled array still ends in a zero when a long name is
  // cut.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return "process " + std::to_string(::getpid()) + " on " + (host[0] != '\0' ? host.data() : "a host with no name") +
         " (" + std::to_string(since) + ")";
}

}  // namespace

PgTrackingLease::PgTrackingLease(const std::string& uri, const std::string& schema, std::int64_t campaign,
                                 const std::string& shown, std::chrono::milliseconds length)
    : _connection(uri), _campaign(std::to_string(campaign)), _holder(ThisTracker()), _length(length) {
  _connection.Execute("SELECT set_config('search_path', $1, false)", {"\"" + schema + "\""},
                      StorageError::When::Opening);
  // Taking is a single statement, so two trackers starting together cannot both win: the later one
  // meets the earlier one's fresh end time, its WHERE fails, and no row comes back.
  const pg::Result taken = _connection.Execute(
      "INSERT INTO trackers (campaign, holder, until) "
      "VALUES ($1, $2, clock_timestamp() + $3 * interval '1 millisecond') "
      "ON CONFLICT (campaign) DO UPDATE SET holder = excluded.holder, until = excluded.until "
      "WHERE trackers.until <= clock_timestamp() RETURNING holder",
      {_campaign, _holder, std::to_string(_length.count())});
  if (taken.Rows() == 1) return;
  const pg::Result holder = _connection.Execute(
      "SELECT holder, to_char(until AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM trackers "
      "WHERE campaign = $1",
      {_campaign});
  const std::string who = holder.Rows() == 1 ? holder.Text(0, 0) : "another tracker";
  const std::string until = holder.Rows() == 1 ? " (its lease runs until " + holder.Text(0, 1) + ")" : "";
  throw InputError(shown + " is being tracked by " + who + until +
                   ": one tracker a campaign; it is free once that one ends, or once its lease lapses if it died");
}

PgTrackingLease::~PgTrackingLease() {
  try {
    // The row stays, already lapsed, and the next tracker takes it over through the conflict
    // branch above.
    _connection.Execute("UPDATE trackers SET until = clock_timestamp() WHERE campaign = $1 AND holder = $2",
                        {_campaign, _holder});
  } catch (const StorageError&) {
    // Not given back (the server is gone): it lapses by itself within its length.
  }
}

bool PgTrackingLease::Renew() {
  // Only the holder is compared, so a lease that lapsed but was taken by no one is extended too;
  // false means the row names another holder or is gone.
  const pg::Result renewed = _connection.Execute(
      "UPDATE trackers SET until = clock_timestamp() + $3 * interval '1 millisecond' "
      "WHERE campaign = $1 AND holder = $2",
      {_campaign, _holder, std::to_string(_length.count())});
  return renewed.Changed() == 1;
}

}  // namespace zelsms::batch
