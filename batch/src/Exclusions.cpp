/*
 * Loads files of numbers into one set of keys, then answers lookups against it. The constructor
 * reads each file whole, takes it as one number a line or as CSV judging by its first line, and
 * passes each number found to Add. A second set, of national digits, is derived from the keys at
 * the first national lookup. The Numbers object is kept by pointer for that, so it must outlive
 * this one.
 */
#include "Exclusions.h"

#include <csv.h>

#include <fstream>
#include <iterator>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The records of a CSV text, each a list of fields.
std::vector<std::vector<std::string>> CsvRecords(const std::string& text, const std::string& path) {
  struct Collect {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
  } collect;
  csv_parser parser{};
  if (csv_init(&parser, CSV_APPEND_NULL) != 0) throw InputError("cannot start the CSV reader");
  const auto onField = [](void* field, std::size_t length, void* self) {
    static_cast<Collect*>(self)->fields.emplace_back(static_cast<const char*>(field), length);
  };
  const auto onRecord = [](int, void* self) {
    auto& c = *static_cast<Collect*>(self);
    c.records.push_back(std::move(c.fields));
    // A moved-from vector has no promised content, so it is cleared before the next record.
    c.fields.clear();
  };
  // csv_fini runs only if every byte was parsed; it also delivers a last record that has no line
  // end.
  const bool parsed = csv_parse(&parser, text.data(), text.size(), onField, onRecord, &collect) == text.size() &&
                      csv_fini(&parser, onField, onRecord, &collect) == 0;
  // Freed before the throw, so that a malformed list does not leak the parser.
  csv_free(&parser);
  if (!parsed) throw InputError("the exclusion list " + path + " is not CSV");
  return std::move(collect.records);
}

}  // namespace

Exclusions::Exclusions(const std::vector<std::string>& files, const Numbers& numbers) : _numbers(&numbers) {
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot read the exclusion list " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Left in place, the mark would stick to the first field, and a header "to" would not be
    // recognised.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    // Lines end in CR, LF or CRLF, as a spreadsheet of any system writes them (and as the
    // CSV reader takes them): a list read as one line would exclude nobody.
    const std::string first = Trimmed(text.substr(0, text.find_first_of("\r\n")));
    // A plain list has no header, so its first line is a number too. "name,to" or a lone "to"
    // selects CSV, which also means the CSV branch has a first record to read; an empty file ends
    // here and adds nothing.
    if (first.find(',') == std::string::npos && first != "to" && first != "\"to\"") {
      // One number a line.
      for (std::size_t start = 0; start < text.size();) {
        // The last line may lack an end, hence the cap at the text's size. CRLF yields an empty
        // piece between its two characters, which is skipped.
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        if (const std::string number = Trimmed(text.substr(start, end - start)); !number.empty()) Add(number, numbers);
        start = end + 1;
      }
      continue;
    }
    const std::vector<std::vector<std::string>> records = CsvRecords(text, path);
    std::size_t column = 0;
    for (; column < records.front().size() && Trimmed(records.front()[column]) != "to"; ++column) {
    }
    if (column == records.front().size()) throw InputError("the exclusion list " + path + " has no to column");
    for (std::size_t r = 1; r < records.size(); ++r) {
      if (column >= records[r].size()) continue;
      const std::string& field = records[r][column];
      // A field can hold several numbers: in "111, 222" the commas are taken at 3 and then at the
      // end, 8, giving "111" and "222".
      for (std::size_t start = 0; start <= field.size();) {
        const std::size_t comma = std::min(field.find(',', start), field.size());
        if (const std::string number = Trimmed(field.substr(start, comma - start)); !number.empty()) Add(number, numbers);
        start = comma + 1;
      }
    }
  }
}

void Exclusions::Add(const std::string& written, const Numbers& numbers) {
  const std::optional<Numbers::Parsed> parsed = numbers.Parse(written);
  if (parsed) {
    _keys.insert(parsed->key);
  } else {
    // What does not parse is still kept, by its digits alone: "12-34 x" is stored as "1234".
    std::string digits;
    for (const char c : written) {
      if (c >= '0' && c <= '9') digits += c;
    }
    _keys.insert(digits);
  }
}

// The match is exact, so the digits must be in the form NationalDigits returns. Keys for which it
// returns nothing are left out.
bool Exclusions::ExcludesNationally(const std::string& digits) const {
  if (!_national) {
    // Built once, and only for a journal that needs it: a million numbers take seconds.
    _national.emplace();
    for (const std::string& key : _keys) {
      if (std::string national = _numbers->NationalDigits(key); !national.empty()) _national->insert(std::move(national));
    }
  }
  return _national->count(digits) > 0;
}

}  // namespace zelsms::batch
