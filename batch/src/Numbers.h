// How recipients' numbers are compared and sent. Without a region a number is its digits as
// written (so 0912 000 0001 and 09120000001 are one, +989120000001 another). With a region
// (ISO 3166 code, "IR") it is parsed by libphonenumber as a number dialled there: an invalid
// one is refused, and every way of writing a number is one number. With a format, numbers
// are sent as digits only: international (989120000001), or national (09120000001) for the
// region's own numbers, another country's as dialled from the region (00447911123456).
//
// The class's code (Numbers.cpp) is built as the module zelsms-numbers, apart from the engine,
// so that libphonenumber and what it brings (protobuf, ICU) are loaded only when a batch
// first reads its file's numbers, not by every command; NumbersModule.h makes a Numbers.
// The engine reaches Parse, NationalDigits and the destructor through the object's vtable,
// which is why they are virtual. NumberFormat's two functions below are the engine's own
// (NumberFormat.cpp).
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
  virtual ~Numbers();
  Numbers(const Numbers&) = delete;
  Numbers& operator=(const Numbers&) = delete;

  struct Parsed {
    std::string key;   // what compares: the same for every way of writing one number
    std::string sent;  // what goes to the gateway
  };
  // Empty for a number that is not valid in the region (never without one).
  [[nodiscard]] virtual std::optional<Parsed> Parse(const std::string& written) const;
  // The national form, digits only with its trunk prefix, of a number given as international
  // digits of any country (4915112345678 is 015112345678); empty for one that is not valid.
  [[nodiscard]] virtual std::string NationalDigits(const std::string& internationalDigits) const;
  [[nodiscard]] bool HasRegion() const { return _region.has_value(); }
  [[nodiscard]] const std::optional<std::string>& Region() const { return _region; }

 private:
  std::optional<std::string> _region;
  NumberFormat _format;
};

[[nodiscard]] std::optional<NumberFormat> NumberFormatNamed(const std::string& name);
[[nodiscard]] const char* Name(NumberFormat format);

}  // namespace zelsms::batch
