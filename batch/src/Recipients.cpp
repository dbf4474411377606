/*
 * Works on comma-separated lists in which a recipient is known by its place. Screen builds the
 * lists of a new row, Rescreen lengthens the dropped list of a stored one, and KeptOf takes the
 * dropped places out of the recipients and their ids. The last two find those places again by
 * comparing text, so `dropped` must hold its entries exactly as `to` writes them.
 */
#include "Recipients.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "RowIds.h"

namespace zelsms::batch {
namespace {

// Empty parts are kept, so that places still count: "a,,b" gives three parts. An empty list gives
// none.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void Append(std::string& list, const std::string& item) { list += (list.empty() ? "" : ",") + item; }

// Which places of `to` the dropped list takes, one place for each of its entries.
std::vector<bool> DroppedPlaces(const std::vector<std::string>& to, const std::string& dropped) {
  // An entry is used up by the place it marks: for "A,B,A", dropped "A,A" marks both places of A,
  // while a single "A" marks the first alone.
  std::vector<std::string> left = Split(dropped);
  std::vector<bool> places(to.size(), false);
  for (std::size_t k = 0; k < to.size(); ++k) {
    const auto at = std::find(left.begin(), left.end(), to[k]);
    if (at == left.end()) continue;
    places[k] = true;
    left.erase(at);
  }
  return places;
}

std::string Digits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

bool ExcludedUnderAnyReading(const std::string& sent, const Numbers& numbers, const Exclusions& exclusions,
                             bool nationalForm) {
  // A number that does not parse is not let through on that account: its bare digits are still
  // compared.
  const std::optional<Numbers::Parsed> parsed = numbers.Parse(sent);
  if (parsed && exclusions.Excludes(parsed->key)) return true;
  const std::string digits = Digits(sent);
  return exclusions.Excludes(digits) || (nationalForm && exclusions.ExcludesNationally(digits));
}

}  // namespace

// With a region and B excluded, "A,B,A" gives to "A,B,A", dropped "B,A", kept 1 and repeated 1.
// The first invalid number ends the work with the lists half built, so `bad` has to be looked at
// before them.
Screened Screen(const std::string& to, const Numbers& numbers, const Exclusions& exclusions) {
  Screened screened;
  std::unordered_map<std::string, std::string> seen;  // each number's key: its first place's form
  for (const std::string& written : Split(to)) {
    const std::optional<Numbers::Parsed> parsed = numbers.Parse(Trimmed(written));
    if (!parsed) {
      screened.bad = "the number \"" + Trimmed(written) + "\" is not valid in the region " + *numbers.Region();
      return screened;
    }
    // Sent as written unless --numbers gives a form. A repeat keeps its place in the form of
    // the number's first, so that the report can tell it from one excluded.
    std::string sent = numbers.HasRegion() ? parsed->sent : written;
    const auto [first, fresh] = seen.emplace(parsed->key, sent);
    // Without a region, a number written twice is kept twice.
    const bool repeat = numbers.HasRegion() && !fresh;
    if (repeat) sent = first->second;
    Append(screened.to, sent);
    Append(screened.numbers, parsed->key);
    if (repeat || exclusions.Excludes(parsed->key)) {
      if (repeat) ++screened.repeated;
      Append(screened.dropped, sent);
    } else {
      ++screened.kept;
    }
  }
  return screened;
}

Screened Rescreen(const Row& row, const Numbers& numbers, const Exclusions& exclusions, bool nationalForm) {
  Screened screened{row.to, row.dropped, row.numbers, 0, {}, 0};
  const std::vector<std::string> to = Split(row.to);
  const std::vector<bool> dropped = DroppedPlaces(to, row.dropped);
  std::vector<std::string> keys = Split(row.numbers);
  // Keys pair with recipients by place; when the counts differ no pairing holds, so all are
  // emptied and the recipients are screened by their sent form.
  if (keys.size() != to.size()) keys.assign(to.size(), {});
  for (std::size_t k = 0; k < to.size(); ++k) {
    // Already in the list copied from the row; adding it again would leave an entry that has no
    // place of its own.
    if (dropped[k]) continue;
    if (keys[k].empty() ? ExcludedUnderAnyReading(Trimmed(to[k]), numbers, exclusions, nationalForm)
                        : exclusions.Excludes(keys[k])) {
      Append(screened.dropped, to[k]);
    } else {
      ++screened.kept;
    }
  }
  return screened;
}

Kept KeptOf(const Row& row) {
  const std::size_t recipients = RecipientCount(row.to);
  // Nothing dropped: the row goes out whole, a single recipient under the plain id.
  if (row.dropped.empty()) return {row.to, YourMessageIds(row.id, recipients), recipients};
  const std::vector<std::string> to = Split(row.to);
  const std::vector<bool> dropped = DroppedPlaces(to, row.dropped);
  // Made for all recipients before any is left out: id "7" with "A,B,C" and B dropped keeps
  // "7-1,7-3". They are indexed by place below, so RecipientCount must count as Split does.
  const std::vector<std::string> ids = MessageIds(row.id, recipients);
  Kept kept;
  for (std::size_t k = 0; k < to.size(); ++k) {
    if (dropped[k]) continue;
    Append(kept.to, to[k]);
    Append(kept.ids, ids[k]);
    ++kept.count;
  }
  return kept;
}

}  // namespace zelsms::batch
