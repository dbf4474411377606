/*
 * Splits a message template once, on construction, into literal pieces and placeholders. A
 * placeholder holds an index into _names, where a repeated name stands once. Fill then joins the
 * pieces for each message, so its values must come in the order of _names.
 */
#include "zelsms/batch/MessageTemplate.h"

#include <algorithm>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

MessageTemplate::MessageTemplate(std::string text) : _text(std::move(text)) {
  std::string literal, own;
  const auto endLiteral = [&] {
    if (!literal.empty()) _pieces.push_back({std::move(literal), 0, false});
    literal.clear();
  };
  for (std::size_t i = 0; i < _text.size();) {
    // Tested before the plain {{, which would match here too: {{{{x gives the literal text {{x.
    if (_text.compare(i, 4, "{{{{") == 0) {
      literal += "{{";
      own += "{{";
      i += 4;
      continue;
    }
    if (_text.compare(i, 2, "{{") != 0) {
      literal += _text[i];
      own += _text[i];
      ++i;
      continue;
    }
    const std::size_t close = _text.find("}}", i + 2);
    if (close == std::string::npos) {
      throw InputError("the template has {{ with no }} after it (at byte " + std::to_string(i + 1) +
                       "); write {{{{ for {{");
    }
    const std::string name = Trimmed(_text.substr(i + 2, close - i - 2));
    if (name.empty()) throw InputError("the template has {{}} with no column name in it (at byte " + std::to_string(i + 1) + ")");
    endLiteral();
    // In {{a}} {{b}} {{a}} the placeholders get the indexes 0, 1 and 0.
    const auto known = std::find(_names.begin(), _names.end(), name);
    const std::size_t index = static_cast<std::size_t>(known - _names.begin());
    if (known == _names.end()) _names.push_back(name);
    _pieces.push_back({{}, index, true});
    i = close + 2;
  }
  endLiteral();
  // Measured on the literal text alone, without the placeholders or their values.
  _ownEncoding = MeasureMessage(own).encoding;
}

std::string MessageTemplate::Fill(const std::vector<std::string>& values) const {
  std::string message;
  // at() throws std::out_of_range when a placeholder's value is missing.
  for (const Piece& piece : _pieces) message += piece.placeholder ? values.at(piece.name) : piece.literal;
  return message;
}

}  // namespace zelsms::batch
