// What one application writes to the outbox, attempt by attempt: mostly rows that can be
// sent, some to several recipients, some that cannot be sent (no recipient, a message over
// 255 parts, a number not valid in Iran), some inserts of a key that is already queued (its
// own, as a retrying application makes them, or a neighbour's, as two instances of one
// application make them), and some rows whose transaction rolls back. Drawn from a seed, so
// that a run can be repeated.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelsms::testing {

enum class RowKind { Good, Several, NoRecipient, TooLong, BadNumber, RepeatOwn, RepeatOther, RolledBack };

// The kind's name as the writer prints it; the names are what the test reads back.
[[nodiscard]] std::string_view KindName(RowKind kind);
// Whether a committed row of this kind is one the service must be able to send.
[[nodiscard]] bool Sendable(RowKind kind);

struct Attempt {
  RowKind kind = RowKind::Good;
  std::string key;  // app_key
  std::string recipients;
  std::string message;
  bool commit = true;  // false: the transaction rolls back
};

// The key of writer `writer`'s `index`-th attempt: "w<writer>-<index>".
[[nodiscard]] std::string KeyOf(int writer, std::size_t index);

class RowMix {
 public:
  // With `faults` false every attempt is a good row of one recipient (for figures).
  RowMix(int writer, int writers, std::uint64_t seed, bool faults);

  // The next attempt; `committed` holds the keys this writer has committed so far, from
  // which a retry of its own is drawn.
  [[nodiscard]] Attempt Next(const std::vector<std::string>& committed);

 private:
  [[nodiscard]] RowKind Draw(bool canRepeatOwn);

  int _writer, _writers;
  bool _faults;
  std::size_t _index = 0;
  std::mt19937_64 _random;
};

}  // namespace zelsms::testing
