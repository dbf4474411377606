// The numbers never to send to: exclusion files (one number a line, or a CSV whose header has
// a to column; lines end in CR, LF or CRLF), read whole by a run that has rows to screen, each
// number kept as Numbers compares it.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Numbers.h"

namespace zelsms::batch {

class Exclusions {
 public:
  // Raises InputError for a file that cannot be read or is not CSV; a number that is not
  // valid in the region is kept as its digits, so that it still matches as written.
  // `numbers` must outlive the lists.
  Exclusions(const std::vector<std::string>& files, const Numbers& numbers);
  // Numbers already read as Numbers compares them (as a journal that keeps its lists' numbers
  // gives them back), before the first ExcludesNationally.
  void AddKeys(const std::vector<std::string>& keys) { _keys.insert(keys.begin(), keys.end()); }
  // Every number listed, as Numbers compares it.
  [[nodiscard]] std::vector<std::string> Keys() const { return {_keys.begin(), _keys.end()}; }
  [[nodiscard]] bool Empty() const { return _keys.empty(); }
  [[nodiscard]] bool Excludes(const std::string& key) const { return _keys.count(key) > 0; }
  // Whether `digits` are the national form (with its trunk prefix, as libphonenumber writes
  // it) of a listed number of any country: how a number stored in its national form alone,
  // its country lost, is screened.
  [[nodiscard]] bool ExcludesNationally(const std::string& digits) const;

 private:
  void Add(const std::string& written, const Numbers& numbers);
  const Numbers* _numbers;
  std::unordered_set<std::string> _keys;
  mutable std::optional<std::unordered_set<std::string>> _national;  // made on first use
};

}  // namespace zelsms::batch
