#include "AnswerJson.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelsms::detail {
namespace {

using json = nlohmann::json;

char FoldedAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldedAscii(a[i]) != FoldedAscii(b[i])) return false;
  }
  return true;
}

std::string Folded(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) c = FoldedAscii(c);
  return folded;
}

// Builds the tree from nlohmann-json's SAX events, as its own DOM parser does, skipping the
// values of repeated keys.
class FirstKeysBuilder {
 public:
  explicit FirstKeysBuilder(json& root) : _root(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return Put(value); }
  bool string(json::string_t& value) { return Put(std::move(value)); }
  bool binary(json::binary_t& value) { return Put(json::binary(std::move(value))); }
  bool start_object(std::size_t /*elements*/) { return Open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return Open(json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& key) {
    if (_skipped > 0) return true;
    Frame& frame = _open.back();
    _skipNext = Seen(frame, key);
    _key = std::move(key);
    return true;
  }

  // Thrown as the parse would throw it, so that callers see nlohmann-json's own errors.
  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // Objects up to this many keys are searched for a repeat; larger ones keep a set, so that
  // an answer of a million keys costs no more than linear time.
  static constexpr std::size_t kScannedKeys = 16;

  struct Frame {
    json* value;
    std::unique_ptr<std::unordered_set<std::string>> folded;  // for a large object only
  };

  bool Seen(Frame& frame, std::string_view key) {
    const auto& members = frame.value->get_ref<const json::object_t&>();
    if (!frame.folded && members.size() < kScannedKeys) {
      for (const auto& member : members) {
        if (SameKey(member.first, key)) return true;
      }
      return false;
    }
    if (!frame.folded) {
      frame.folded = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& member : members) frame.folded->insert(Folded(member.first));
    }
    return !frame.folded->insert(Folded(key)).second;
  }

  // Where a new value goes, or nullptr when it is the value of a repeated key.
  json* Place(json value) {
    if (_open.empty()) {
      _root = std::move(value);
      return &_root;
    }
    if (_skipNext) {
      _skipNext = false;
      return nullptr;
    }
    json& parent = *_open.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();  // no sibling follows while this one is open
    }
    return &parent.get_ref<json::object_t&>().emplace(std::move(_key), std::move(value)).first->second;
  }

  template <typename Value>
  bool Put(Value&& value) {
    if (_skipped == 0) (void)Place(json(std::forward<Value>(value)));
    return true;
  }

  bool Open(json::value_t type) {
    if (++_depth > kMaxAnswerDepth) throw AnswerTooDeep{};
    if (_skipped > 0) {
      ++_skipped;
      return true;
    }
    json* value = Place(json(type));
    if (value == nullptr) {
      _skipped = 1;
      return true;
    }
    _open.push_back({value, nullptr});
    return true;
  }

  bool Close() {
    --_depth;
    if (_skipped > 0) {
      --_skipped;
    } else {
      _open.pop_back();
    }
    return true;
  }

  json& _root;
  std::vector<Frame> _open;  // the objects and arrays being filled, innermost last
  std::string _key;          // the key whose value comes next
  bool _skipNext = false;    // that key was seen before in its object
  int _depth = 0;            // containers open, skipped ones too
  int _skipped = 0;          // containers open inside a skipped value
};

}  // namespace

json ParseAnswerJson(std::string_view answer) {
  json root;
  FirstKeysBuilder builder(root);
  (void)json::sax_parse(answer.begin(), answer.end(), &builder);
  return root;
}

}  // namespace zelsms::detail
