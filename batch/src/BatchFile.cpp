#include "zelsms/batch/BatchFile.h"

#include <csv.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <functional>
#include <vector>

#include <zelsms/IsoDateTime.h>
#include <zelsms/Utf8Validation.h>

#include "zelsms/batch/Errors.h"
#include "zelsms/batch/MessageTemplate.h"

namespace zelsms::batch {
namespace {

class CsvParser {
 public:
  CsvParser() {
    if (csv_init(&_parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) {
      throw std::runtime_error("cannot start the CSV reader");
    }
  }
  ~CsvParser() { csv_free(&_parser); }
  CsvParser(const CsvParser&) = delete;
  CsvParser& operator=(const CsvParser&) = delete;
  csv_parser* get() { return &_parser; }

 private:
  csv_parser _parser{};
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
 public:
  Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void Add(const std::string& bytes) { EVP_DigestUpdate(_context.get(), bytes.data(), bytes.size()); }
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(_context.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xF];
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> _context;
};

enum Column { kTo, kMessage, kSender, kAt, kId, kColumns };
constexpr const char* kColumnNames[kColumns] = {"to", "message", "sender", "at", "id"};

// Collects the fields of one record at a time, from libcsv's callbacks.
class Records {
 public:
  Records(const ReadOptions& options, const std::function<void(Row&&)>& onRow,
          const std::function<void(const BadRow&)>& onBad)
      : _defaultSender(options.defaultSender), _template(options.messageTemplate), _allowEmpty(options.allowEmpty),
        _onRow(onRow), _onBad(onBad) {}

  static void OnField(void* field, std::size_t length, void* self) {
    static_cast<Records*>(self)->_fields.emplace_back(static_cast<const char*>(field), length);
  }
  static void OnRecordEnd(int, void* self) { static_cast<Records*>(self)->EndRecord(); }

  // Called before each physical line is fed: a record starts on the first line that has
  // something while no record is open.
  void BeginLine(std::size_t line, bool blank) {
    if (!_open && !blank) {
      _open = true;
      _startLine = line;
    }
  }

  FileSummary& Summary() { return _summary; }
  [[nodiscard]] bool HeaderSeen() const { return _headerSeen; }

 private:
  void EndRecord() {
    std::vector<std::string> fields;
    fields.swap(_fields);
    _open = false;
    if (!_headerSeen) return ReadHeader(fields);
    ++_summary.rows;
    Row row;
    row.row = _summary.rows;
    row.line = _startLine;
    if (const std::string reason = Fill(fields, row); !reason.empty()) {
      ++_summary.bad;
      return _onBad({row.row, row.line, reason});
    }
    _onRow(std::move(row));
  }

  void ReadHeader(std::vector<std::string>& names) {
    _headerSeen = true;
    _headerFields = names.size();
    _index.fill(-1);
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (int c = 0; c < kColumns; ++c) {
        if (names[i] != kColumnNames[c]) continue;
        if (_index[c] >= 0) throw InputError(std::string("the header names the column ") + kColumnNames[c] + " twice", 1);
        _index[c] = static_cast<int>(i);
      }
    }
    if (_template) {
      // A placeholder that names no column makes every row bad, each named with its line.
      for (const std::string& name : _template->Names()) {
        const auto at = std::find(names.begin(), names.end(), name);
        _placeholders.push_back(at == names.end() ? -1 : static_cast<int>(at - names.begin()));
      }
    }
    for (const Column required : {kTo, kMessage}) {
      if (required == kMessage && _template) continue;
      if (_index[required] < 0) {
        throw InputError(std::string("the header (line 1) has no column ") + kColumnNames[required] +
                             "; a batch file needs to and message", 1);
      }
    }
  }

  std::string Field(const std::vector<std::string>& fields, Column column) const {
    const int i = _index[column];
    return i >= 0 && static_cast<std::size_t>(i) < fields.size() ? fields[static_cast<std::size_t>(i)] : std::string();
  }

  // Why a field cannot go as text, or empty. A NUL would end the text early in one reader and
  // not in another (the gateway may cut the message there): refused, as the queue refuses it.
  static std::string Unreadable(const std::string& name, const std::string& field) {
    if (const auto bad = FindInvalidUtf8(field)) {
      return "the " + name + " is not UTF-8 (byte " + std::to_string(*bad + 1) + ")";
    }
    if (field.find('\0') != std::string::npos) return "the " + name + " holds a NUL character";
    return {};
  }

  // The reason the record is bad, or empty when it is good.
  std::string Fill(const std::vector<std::string>& fields, Row& row) {
    // A field past the header's is text the row meant to send: "Hello, world" unquoted would
    // go out as "Hello". Empty ones (a spreadsheet's trailing commas) lose nothing.
    for (std::size_t i = _headerFields; i < fields.size(); ++i) {
      if (!fields[i].empty()) {
        return "the row has " + std::to_string(fields.size()) + " fields where the header has " +
               std::to_string(_headerFields) + "; quote a field that holds a comma";
      }
    }
    for (int c = 0; c < kColumns; ++c) {
      if (std::string reason = Unreadable(kColumnNames[c], Field(fields, static_cast<Column>(c))); !reason.empty()) {
        return reason;
      }
    }
    row.to = Field(fields, kTo);
    if (_template) {
      if (std::string reason = FillFromTemplate(fields, row); !reason.empty()) return reason;
    } else {
      row.message = Field(fields, kMessage);
    }
    row.sender = Field(fields, kSender);
    if (row.sender.empty()) row.sender = _defaultSender;
    row.id = Field(fields, kId);
    if (row.to.empty()) return "no to";
    if (row.message.empty()) return "no message";
    if (row.sender.empty()) return "no sender: give a sender column or --sender";
    if (row.id.find(',') != std::string::npos) return "the id \"" + row.id + "\" has a comma";
    const std::string at = Field(fields, kAt);
    if (!at.empty() && at != "now") {
      row.at = TryParseIsoDateTime(at);
      if (!row.at) return "the at \"" + at + "\" is not a date: give YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS[.mmm]] or now";
    }
    return {};
  }

  // The reason the template cannot be filled from the record, or empty when it was.
  std::string FillFromTemplate(const std::vector<std::string>& fields, Row& row) const {
    const std::vector<std::string>& names = _template->Names();
    std::vector<std::string> values(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
      const int i = _placeholders[k];
      if (i < 0) return "the template's {{" + names[k] + "}} names no column of the file";
      if (static_cast<std::size_t>(i) < fields.size()) values[k] = fields[static_cast<std::size_t>(i)];
      if (std::string reason = Unreadable(names[k], values[k]); !reason.empty()) return reason;
      if (values[k].empty() && !_allowEmpty) {
        return "the " + names[k] + " is empty, and the template's {{" + names[k] + "}} needs it (--allow-empty sends it so)";
      }
    }
    row.message = _template->Fill(values);
    return {};
  }

  const std::string& _defaultSender;
  const MessageTemplate* _template;
  const bool _allowEmpty;
  std::vector<int> _placeholders;  // the column of each of the template's names; -1: none
  const std::function<void(Row&&)>& _onRow;
  const std::function<void(const BadRow&)>& _onBad;
  std::array<int, kColumns> _index{};
  std::vector<std::string> _fields;
  FileSummary _summary;
  std::size_t _startLine = 0;
  std::size_t _headerFields = 0;
  bool _open = false;
  bool _headerSeen = false;
};

// A line of nothing but spaces and tabs is no record either: the parser trims them away.
bool Blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

FileSummary ReadBatchFile(const std::string& path, const std::string& defaultSender,
                          const std::function<void(Row&&)>& onRow, const std::function<void(const BadRow&)>& onBad) {
  ReadOptions options;
  options.defaultSender = defaultSender;
  return ReadBatchFile(path, options, onRow, onBad);
}

FileSummary ReadBatchFile(const std::string& path, const ReadOptions& options, const std::function<void(Row&&)>& onRow,
                          const std::function<void(const BadRow&)>& onBad) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read the batch file " + path);
  const auto parser = std::make_unique<CsvParser>();
  Records records(options, onRow, onBad);
  Sha256 digest;
  std::string line;
  std::size_t number = 0;
  // Fed a line at a time, so that each record knows the line it starts on. A CR alone ends a
  // line too (as the parser takes it), or a file of CR line ends would be all "line 1".
  while (std::getline(in, line)) {
    if (!in.eof()) line += '\n';
    digest.Add(line);
    for (std::size_t start = 0; start < line.size();) {
      std::size_t end = start;
      while (end < line.size() && line[end] != '\n' && !(line[end] == '\r' && end + 1 < line.size() && line[end + 1] != '\n')) {
        ++end;
      }
      end = std::min(end + 1, line.size());
      const std::string piece = line.substr(start, end - start);
      start = end;
      ++number;
      records.BeginLine(number, Blank(piece));
      // A byte-order mark, as spreadsheets write, is no part of the text: before a quoted
      // header the parser would take it for a field that a quote cannot open.
      const std::size_t skip = number == 1 && piece.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
      if (csv_parse(parser->get(), piece.data() + skip, piece.size() - skip, Records::OnField, Records::OnRecordEnd,
                    &records) != piece.size() - skip) {
        throw NotCsvError(path + " line " + std::to_string(number) + ": not CSV (" +
                             csv_strerror(csv_error(parser->get())) + ")", number);
      }
    }
  }
  if (in.bad()) throw InputError("cannot read the batch file " + path);
  if (csv_fini(parser->get(), Records::OnField, Records::OnRecordEnd, &records) != 0) {
    throw NotCsvError(path + " line " + std::to_string(number) + ": not CSV (a quoted field is not closed)", number);
  }
  if (!records.HeaderSeen()) throw InputError(path + " is empty: a batch file starts with a header line");
  FileSummary summary = records.Summary();
  summary.sha256 = digest.Hex();
  return summary;
}

std::size_t RecipientCount(const std::string& to) {
  return 1 + static_cast<std::size_t>(std::count(to.begin(), to.end(), ','));
}

}  // namespace zelsms::batch
