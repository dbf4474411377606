// The senders of a campaign in PostgreSQL: each run that sends it registers under an id of its
// own (host, process, start) with a lease kept in the server's clock, so that no machine's
// clock has a say in whose lease is alive. A lapsed sender's claimed rows that it had not
// marked go back to the campaign, and its marked ones become unknown, as a crash leaves
// them: its request may have left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "JournalStore.h"
#include "Pg.h"

namespace zelsms::batch::pg {

// A sender's id: host:process:start, unique on its host however soon a process id comes back.
[[nodiscard]] std::string NewSenderId();

// Names the session after sender `id`, so that others can tell whether any statement of a
// sender whose process is gone may still be running on the server.
void NameSession(Connection& connection, const std::string& id);

// SQL that is true while sender `$me` (a parameter's number) of campaign `$campaign` holds a
// live lease, as the server's clock has it now.
[[nodiscard]] std::string LeaseAlive(int campaign, int me);

// Registers `id` on `connection` with a lease of `lease` from now.
void RegisterSender(Connection& connection, const std::string& campaign, const std::string& id,
                    std::chrono::seconds lease);
// Frees the rows of the campaign's lapsed (or stopped) senders, and rows left sending with
// no sender at all (by a release that had none).
void SettleLapsedSenders(Connection& connection, const std::string& campaign);
[[nodiscard]] std::size_t CountLiveSenders(Connection& connection, const std::string& campaign);
[[nodiscard]] std::vector<CampaignSender> ListSenders(Connection& connection, const std::string& campaign);

// A sender's lease on a connection of its own, so that a heartbeat never waits behind the
// writer's statements.
[[nodiscard]] std::unique_ptr<SenderLease> MakeLease(const std::string& uri, const std::string& schema,
                                                     const std::string& campaign, const std::string& id,
                                                     std::chrono::seconds lease);

}  // namespace zelsms::batch::pg
