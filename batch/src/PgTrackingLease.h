// One tracker a campaign in a PostgreSQL schema, whatever machine it runs on: the campaign's
// row in `trackers` names its holder and until when its lease runs, in the server's clock.
// A tracker takes it when it is free or has lapsed (its holder died, or was stopped past it),
// renews it while it works, and gives it back at the end. The holder's name stays in the row
// once given back or lapsed, so that a tracker whose lease another took never takes it back
// by renewing: it can only find it gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "JournalStore.h"
#include "Pg.h"

namespace zelsms::batch {

class PgTrackingLease final : public JournalStore::TrackingLease {
 public:
  // On a connection of its own to `uri`, in `schema`, for the campaign `campaign` (its id)
  // that messages call `shown`. Raises InputError while another tracker's lease is alive.
  PgTrackingLease(const std::string& uri, const std::string& schema, std::int64_t campaign, const std::string& shown,
                  std::chrono::milliseconds length);
  ~PgTrackingLease() override;
  PgTrackingLease(const PgTrackingLease&) = delete;
  PgTrackingLease& operator=(const PgTrackingLease&) = delete;

  [[nodiscard]] bool Renew() override;
  [[nodiscard]] std::chrono::milliseconds Length() const override { return _length; }

 private:
  pg::Connection _connection;
  const std::string _campaign;
  const std::string _holder;
  const std::chrono::milliseconds _length;
};

}  // namespace zelsms::batch
