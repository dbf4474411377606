// Dates as the human output shows them: ISO 8601 order whatever the locale ("2027-12-21",
// "2026-12-21 15:34:12"), since "12/21/27" is ambiguous to a reader anywhere and a script
// should not need to know the machine's locale. --json keeps IsoDateTime's full form.
#pragma once

#include <string>

#include <zelsms/DateTime.h>

namespace zelsms::cli {

// The date alone at midnight; else a space and HH:MM:SS, with .mmm when there are
// milliseconds. Raises ConvertError outside years 1 to 9999.
[[nodiscard]] std::string ShownDateTime(TDateTime value);

}  // namespace zelsms::cli
