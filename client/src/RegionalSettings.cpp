/*
 * Reads date, time and number conventions from a POSIX locale and keeps one set of them for the
 * whole process. FromLocale asks the locale for its format strings and texts, and the two Apply
 * functions derive the field order and separators by scanning the expanded formats. Whatever the
 * locale leaves empty or unclear keeps the default of RegionalSettings. The shared set is loaded
 * from the environment on first read, unless SetRegionalSettings filled it earlier; both paths
 * hold the same mutex.
 */
#include "zelsms/RegionalSettings.h"

#include <langinfo.h>

#include <mutex>
#include <string_view>

#include "FormatPattern.h"
#include "LocaleHandle.h"

namespace zelsms {
namespace {

enum class Field { None, Day, Month, Year, Hour, Minute, Other };

Field FieldOf(char conversion) {
  switch (conversion) {
    case 'd': case 'e': return Field::Day;
    case 'm': case 'b': case 'B': case 'h': return Field::Month;
    case 'y': case 'Y': case 'C': case 'G': case 'g': return Field::Year;
    case 'H': case 'I': case 'k': case 'l': return Field::Hour;
    case 'M': return Field::Minute;
    default: return Field::Other;
  }
}

struct FieldScan {
  Field fields[3] = {Field::None, Field::None, Field::None};
  std::string firstSeparator;  // literal text between the first two fields
};

// Walks the format until three known fields are found. "%d/%m/%Y" gives Day, Month, Year and the
// separator "/"; "%H:%M:%S" gives Hour, Minute, None and ":", since seconds count as Other.
FieldScan ScanFields(const std::string& expanded) {
  FieldScan scan;
  int count = 0;
  std::string literal;
  for (std::size_t i = 0; i < expanded.size() && count < 3; ++i) {
    if (expanded[i] != '%' || i + 1 >= expanded.size()) {
      literal += expanded[i];
      continue;
    }
    const Field field = FieldOf(expanded[++i]);
    if (field == Field::Other) continue;
    // At the second field, `literal` holds just the text since the first one, because it is
    // cleared after each field; text before the first field is dropped that way.
    if (count == 1) scan.firstSeparator = literal;
    scan.fields[count++] = field;
    literal.clear();
  }
  return scan;
}

std::string FirstCodePoint(const std::string& text) {
  if (text.empty()) return text;
  // Continuation bytes have the form 10xxxxxx, so a separator of several bytes is kept whole,
  // while ". " is cut to ".".
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  return text.substr(0, length);
}

void ApplyDateFormat(const std::string& format, RegionalSettings& settings) {
  const FieldScan scan = ScanFields(detail::ExpandFormat(format));
  if (scan.fields[0] == Field::Day) settings.dateOrder = DateOrder::DayMonthYear;
  else if (scan.fields[0] == Field::Year) settings.dateOrder = DateOrder::YearMonthDay;
  else if (scan.fields[0] == Field::Month) settings.dateOrder = DateOrder::MonthDayYear;
  const std::string separator = FirstCodePoint(scan.firstSeparator);
  if (!separator.empty()) settings.dateSeparator = separator;
}

void ApplyTimeFormat(const std::string& format, RegionalSettings& settings) {
  const FieldScan scan = ScanFields(detail::ExpandFormat(format));
  const std::string separator = FirstCodePoint(scan.firstSeparator);
  // The separator is taken only when the hour leads; otherwise the text found may not stand
  // between hour and minute.
  if (scan.fields[0] == Field::Hour && !separator.empty()) settings.timeSeparator = separator;
}

std::string LangInfo(nl_item item, locale_t locale) {
  const char* text = nl_langinfo_l(item, locale);
  // Copied into a string at once, since the C library may overwrite its buffer on a later call.
  return text != nullptr ? text : "";
}

RegionalSettings FromLocale(locale_t locale) {
  RegionalSettings settings;
  settings.dateFormat = LangInfo(D_FMT, locale);
  settings.timeFormat = LangInfo(T_FMT, locale);
  ApplyDateFormat(settings.dateFormat, settings);
  ApplyTimeFormat(settings.timeFormat, settings);
  // Locales with a 24-hour clock often have empty texts here, and the defaults then stay.
  if (const std::string am = LangInfo(AM_STR, locale); !am.empty()) settings.amText = am;
  if (const std::string pm = LangInfo(PM_STR, locale); !pm.empty()) settings.pmText = pm;
  if (const std::string radix = LangInfo(RADIXCHAR, locale); !radix.empty()) {
    settings.decimalSeparator = radix;
  }
  return settings;
}

struct ProcessSettings {
  std::mutex mutex;
  bool loaded = false;
  RegionalSettings settings;
};

ProcessSettings& Process() {
  // Built on the first call, which C++ makes thread-safe, so use during static initialisation
  // works too.
  static ProcessSettings process;
  return process;
}

}  // namespace

std::optional<RegionalSettings> RegionalSettingsFromLocale(const std::string& name) {
  // Only the categories we read: with "" each resolves from LC_ALL, its own LC_* and LANG.
  detail::LocaleHandle locale(newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, name.c_str(), nullptr));
  // newlocale returns null for a name the system does not know.
  if (!locale) return std::nullopt;
  return FromLocale(locale.get());
}

RegionalSettings CurrentRegionalSettings() {
  ProcessSettings& process = Process();
  std::lock_guard lock(process.mutex);
  if (!process.loaded) {
    // Runs under the lock, so concurrent first readers load once. RegionalSettingsFromLocale must
    // therefore not call back into this function: the mutex is not recursive.
    auto fromEnvironment = RegionalSettingsFromLocale("");
    if (!fromEnvironment) fromEnvironment = RegionalSettingsFromLocale("C");
    process.settings = fromEnvironment.value_or(RegionalSettings{});
    process.loaded = true;
  }
  return process.settings;
}

void SetRegionalSettings(RegionalSettings settings) {
  ProcessSettings& process = Process();
  std::lock_guard lock(process.mutex);
  process.settings = std::move(settings);
  // Marks the set as loaded, so that a later first read does not replace it with the
  // environment's.
  process.loaded = true;
}

}  // namespace zelsms
