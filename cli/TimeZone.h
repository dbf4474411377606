// The time zone the program reads times of day in: its name (for a campaign to keep, so that
// any machine reads the campaign's --window as the one that made it did), and a switch of the
// whole program to another zone, made before any thread is started.
#pragma once

#include <optional>
#include <string>

namespace zelsms::cli {

// A zone's name as the zone database spells them ("Asia/Tehran", "UTC", "EST5EDT"): never a
// path of its own, nor a rule that a value read from a database could slip in.
[[nodiscard]] bool PlainZoneName(const std::string& zone);

// The zone of `tz` (the TZ variable's value) when it is set, else the one /etc/localtime names
// (or /etc/timezone holds); empty when none can be told, or it is not a plain name.
[[nodiscard]] std::string LocalZoneName(const std::optional<std::string>& tz);

// From now on, times of day are read in `zone`, by the whole process (localtime reads TZ).
// Only while the program runs one thread.
void ReadTimesIn(const std::string& zone);

}  // namespace zelsms::cli
