// A message written once for every row: the text of a template file, in which {{column}}
// stands for the row's value of that column (spaces inside the braces do not count) and
// {{{{ writes {{. Braces that open nothing are text: a lone { or }, and }} too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <zelsms/MessageLength.h>

namespace zelsms::batch {

class MessageTemplate {
 public:
  // Raises InputError for a {{ with no }} after it, or {{}} with no name.
  explicit MessageTemplate(std::string text);

  [[nodiscard]] const std::string& Text() const { return _text; }
  // The columns its placeholders name, each once, in the order they first appear.
  [[nodiscard]] const std::vector<std::string>& Names() const { return _names; }
  // The text with each placeholder replaced by values[k], the value of Names()[k].
  [[nodiscard]] std::string Fill(const std::vector<std::string>& values) const;
  // The encoding its own text needs, without the values.
  [[nodiscard]] MessageEncoding OwnEncoding() const { return _ownEncoding; }

 private:
  struct Piece {
    std::string literal;
    std::size_t name = 0;  // into _names, when it is no literal
    bool placeholder = false;
  };
  std::string _text;
  std::vector<std::string> _names;
  std::vector<Piece> _pieces;
  MessageEncoding _ownEncoding = MessageEncoding::Gsm7;
};

}  // namespace zelsms::batch
