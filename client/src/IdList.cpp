/*
 * Converts message ids to and from comma-separated decimal text; an empty list and an empty text
 * correspond.
 */
#include "zelsms/IdList.h"

#include <charconv>

#include "zelsms/ConvertError.h"

namespace zelsms {

std::string JoinZelIds(const std::vector<std::int64_t>& zelIds) {
  std::string text;
  for (const std::int64_t id : zelIds) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

std::vector<std::int64_t> SplitZelIds(std::string_view text) {
  std::vector<std::int64_t> ids;
  if (text.empty()) return ids;
  // "<=" lets a trailing comma yield one last empty item, so "5," is refused. After the final
  // item, start is size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    // from_chars accepts a minus sign and stops quietly at the first non-digit, hence the sign
    // test and the end test, which refuses "12a".
    if (item.empty() || item[0] == '-' || error != std::errc() || end != item.data() + item.size()) {
      throw ConvertError("'" + std::string(item) + "' is not a gateway message id");
    }
    ids.push_back(value);
    start = comma + 1;
  }
  return ids;
}

}  // namespace zelsms
