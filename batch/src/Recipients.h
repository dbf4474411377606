// A row's recipients against the exclusion lists and the numbers' rules: which are sent to,
// which are dropped (excluded, or a repeat of an earlier one in the row), and the ids each
// kept one is sent under. A dropped recipient keeps its place: the others keep their ids
// (id-1, id-2, ... by place in the file), whenever they are dropped.
#pragma once

#include <cstddef>
#include <string>

#include "Exclusions.h"
#include "Numbers.h"
#include "zelsms/batch/BatchFile.h"

namespace zelsms::batch {

struct Screened {
  std::string to;       // every recipient in its place, as it will be sent
  std::string dropped;  // those not sent to, comma-separated, as in `to`
  std::string numbers;  // every recipient in its place as it compares (Numbers' key: E.164 with a region)
  std::size_t kept = 0;
  std::string bad;  // why the row cannot be sent (a number not valid in the region)
  std::size_t repeated = 0;  // of those dropped, repeats of an earlier recipient (not excluded)
};

// For a new row, as its file writes it.
[[nodiscard]] Screened Screen(const std::string& to, const Numbers& numbers, const Exclusions& exclusions);
// For a row not sent yet on a later run: `dropped` with the recipients excluded since,
// matched on the row's stored `numbers`. A row without them (a journal from before they were
// kept, whose file read them otherwise) has each recipient screened under every reading its
// sent form may have: as dialled in the region, as international digits, and, when
// `nationalForm` (sent in the national form, which drops the country), as the national form
// of a number of any country. Any reading that matches excludes it.
[[nodiscard]] Screened Rescreen(const Row& row, const Numbers& numbers, const Exclusions& exclusions,
                                bool nationalForm);

struct Kept {
  std::string to;   // the recipients sent to
  std::string ids;  // their YourMessageIds
  std::size_t count = 0;
};
[[nodiscard]] Kept KeptOf(const Row& row);

}  // namespace zelsms::batch
