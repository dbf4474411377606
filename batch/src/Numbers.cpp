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

// Another country's number as dialled from `region`, digits only: its international prefix
// (00 from IR or DE, 011 from US) and country code. A region with no single prefix to dial
// keeps the + form, which a dry run warns of.
std::string FromAbroad(const PhoneNumberUtil& util, const PhoneNumber& number, const std::string& region) {
  std::string dialled;
  util.FormatOutOfCountryCallingNumber(number, region, &dialled);
  if (!dialled.empty() && dialled.front() == '+') {
    std::string e164;
    util.Format(number, PhoneNumberUtil::E164, &e164);
    return e164;
  }
  return Digits(dialled);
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
    // Only the region's own numbers have a national form: another country's, written so,
    // would lose its country code and reach a stranger in the region (or nobody).
    if (number.country_code() == util.GetCountryCodeForRegion(*_region)) {
      util.Format(number, PhoneNumberUtil::NATIONAL, &national);
      parsed.sent = Digits(national);
    } else {
      parsed.sent = FromAbroad(util, number, *_region);
    }
  }
  return parsed;
}

std::string Numbers::NationalDigits(const std::string& internationalDigits) const {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse("+" + internationalDigits, "ZZ", &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
      !util.IsValidNumber(number)) {
    return {};
  }
  std::string national;
  util.Format(number, PhoneNumberUtil::NATIONAL, &national);
  return Digits(national);
}

}  // namespace zelsms::batch
