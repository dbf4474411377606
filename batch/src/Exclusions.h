// The numbers never to send to: exclusion files (one number a line, or a CSV whose header has
// a to column), read whole on every run, each number kept as Numbers compares it.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "Numbers.h"

namespace zelsms::batch {

class Exclusions {
 public:
  // Raises InputError for a file that cannot be read or is not CSV; a number that is not
  // valid in the region is kept as its digits, so that it still matches as written.
  Exclusions(const std::vector<std::string>& files, const Numbers& numbers);
  [[nodiscard]] bool Empty() const { return _keys.empty(); }
  [[nodiscard]] bool Excludes(const std::string& key) const { return _keys.count(key) > 0; }

 private:
  void Add(const std::string& written, const Numbers& numbers);
  std::unordered_set<std::string> _keys;
};

}  // namespace zelsms::batch
