// How recipients' numbers are compared and sent. Without a region a number is its digits as
// written (so 0912 000 0001 and 09120000001 are one, +989120000001 another). With a region
// (ISO 3166 code, "IR") it is parsed by libphonenumber as a number dialled there: an invalid
// one is refused, and every way of writing a number is one number. With a format, numbers
// are sent as digits only: international (989120000001), or national (09120000001) for the
// region's own numbers, another country's as dialled from the region (00447911123456).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zelsms::batch {

enum class NumberFormat { AsWritten, National, International };

class Numbers {
 public:
  // Raises InputError for a region libphonenumber does not know, or a format without one.
  Numbers(const std::optional<std::string>& region, NumberFormat format);
  ~Numbers();
  Numbers(const Numbers&) = delete;
  Numbers& operator=(const Numbers&) = delete;

  struct Parsed {
    std::string key;   // what compares: the same for every way of writing one number
    std::string sent;  // what goes to the gateway
  };
  // Empty for a number that is not valid in the region (never without one).
  [[nodiscard]] std::optional<Parsed> Parse(const std::string& written) const;
  [[nodiscard]] bool HasRegion() const { return _region.has_value(); }
  [[nodiscard]] const std::optional<std::string>& Region() const { return _region; }

 private:
  std::optional<std::string> _region;
  NumberFormat _format;
};

[[nodiscard]] std::optional<NumberFormat> NumberFormatNamed(const std::string& name);
[[nodiscard]] const char* Name(NumberFormat format);

}  // namespace zelsms::batch
