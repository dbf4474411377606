#include "Numbers.h"

#include <phonenumbers/phonenumberutil.h>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

std::string Digits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

}  // namespace

Numbers::Numbers(const std::optional<std::string>& region, NumberFormat format) : _region(region), _format(format) {
  if (format != NumberFormat::AsWritten && !region) throw InputError("--numbers needs --region");
  if (region && PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(*region) == 0) {
    throw InputError("--region " + *region + " is not a region (give its two-letter code, as IR or DE)");
  }
}

Numbers::~Numbers() = default;

std::optional<Numbers::Parsed> Numbers::Parse(const std::string& written) const {
  if (!_region) return Parsed{Digits(written), written};
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(written, *_region, &number) != PhoneNumberUtil::NO_PARSING_ERROR || !util.IsValidNumber(number)) {
    return std::nullopt;
  }
  std::string e164, national;
  util.Format(number, PhoneNumberUtil::E164, &e164);
  Parsed parsed{Digits(e164), written};
  if (_format == NumberFormat::International) parsed.sent = parsed.key;
  if (_format == NumberFormat::National) {
    util.Format(number, PhoneNumberUtil::NATIONAL, &national);
    parsed.sent = Digits(national);
  }
  return parsed;
}

}  // namespace zelsms::batch
