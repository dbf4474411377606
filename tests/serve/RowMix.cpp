/*
 * Makes up the attempts of one writer, good rows mixed with bad, repeated and rolled-back ones.
 * Next builds a good row under the writer's next key and then alters the one part that the drawn
 * kind calls for. The caller passes in the keys it has committed so far, from which retries are
 * picked. The draws come from one generator, so the same seed, writer and history of commits give
 * the same rows again.
 */
#include "RowMix.h"

#include <array>
#include <utility>

namespace zelsms::testing {
namespace {

// Shares in thousandths, in the order of RowKind; most rows are plain sends.
constexpr std::array<std::pair<RowKind, int>, 8> kShares = {{{RowKind::Good, 780},
                                                             {RowKind::Several, 60},
                                                             {RowKind::NoRecipient, 30},
                                                             {RowKind::TooLong, 20},
                                                             {RowKind::BadNumber, 30},
                                                             {RowKind::RepeatOwn, 30},
                                                             {RowKind::RepeatOther, 30},
                                                             {RowKind::RolledBack, 20}}};

// GSM 7-bit text: 153 characters a part once a message is concatenated, so 256 parts.
constexpr std::size_t kOverLongCharacters = 153 * 256;

// The added part runs from 1000000 to 9999999, always seven digits, so a number has eleven in all.
std::string Number(std::mt19937_64& random) {
  return "0912" + std::to_string(1000000 + random() % 9000000);
}

}  // namespace

// These names are printed by the writer and read back by the ledger, which splits lines at white
// space, so a name must not contain any.
std::string_view KindName(RowKind kind) {
  switch (kind) {
    case RowKind::Good: return "good";
    case RowKind::Several: return "several";
    case RowKind::NoRecipient: return "no-recipient";
    case RowKind::TooLong: return "too-long";
    case RowKind::BadNumber: return "bad-number";
    case RowKind::RepeatOwn: return "repeat-own";
    case RowKind::RepeatOther: return "repeat-other";
    case RowKind::RolledBack: return "rolled-back";
  }
  return "?";
}

// Repeats and rolled-back rows count as sendable: their numbers and text are good, and only the
// key or the commit differs.
bool Sendable(RowKind kind) {
  return kind != RowKind::NoRecipient && kind != RowKind::TooLong && kind != RowKind::BadNumber;
}

std::string KeyOf(int writer, std::size_t index) { return "w" + std::to_string(writer) + "-" + std::to_string(index); }

// Multiplying the seed keeps writers of nearby runs apart: seed 5 with writer 2 gives 5000017 and
// seed 4 with writer 3 gives 4000015, where a plain sum would be 7 for both.
RowMix::RowMix(int writer, int writers, std::uint64_t seed, bool faults)
    : _writer(writer), _writers(writers), _faults(faults), _random(seed * 1000003u + static_cast<std::uint64_t>(writer)) {}

RowKind RowMix::Draw(bool canRepeatOwn) {
  if (!_faults) return RowKind::Good;
  for (;;) {
    // The shares must add up to 1000 so that each pick lands in one. A pick of 845 is 65 after
    // Good and 5 after Several, which is below 30, so it is NoRecipient.
    int pick = static_cast<int>(_random() % 1000);
    for (const auto& [kind, share] : kShares) {
      if (pick < share) {
        if (kind == RowKind::RepeatOwn && !canRepeatOwn) break;  // nothing of its own yet: draw again
        if (kind == RowKind::RepeatOther && _writers < 2) break;
        return kind;
      }
      pick -= share;
    }
  }
}

Attempt RowMix::Next(const std::vector<std::string>& committed) {
  // Goes up for every attempt, even one that ends up under another key, so a writer's own places
  // are not reused.
  const std::size_t index = _index++;
  Attempt attempt;
  attempt.kind = Draw(!committed.empty());
  attempt.key = KeyOf(_writer, index);
  attempt.recipients = Number(_random);
  attempt.message = "Your code is " + std::to_string(100000 + _random() % 900000) + " (" + attempt.key + ")";
  switch (attempt.kind) {
    case RowKind::Good: break;
    case RowKind::Several:
      attempt.recipients += ",0935" + std::to_string(1000000 + _random() % 4500000);
      if (_random() % 2 == 0) attempt.recipients += ",0919" + std::to_string(5500000 + _random() % 4500000);
      break;
    case RowKind::NoRecipient: attempt.recipients.clear(); break;
    // The filling alone takes 256 parts, one more than the 255 that a concatenated message can
    // number.
    case RowKind::TooLong: attempt.message.append(kOverLongCharacters, 'x'); break;
    case RowKind::BadNumber: attempt.recipients = "0912" + std::to_string(100 + _random() % 900); break;
    // Draw gives this kind only when `committed` has a key, so the remainder is never taken by
    // zero.
    case RowKind::RepeatOwn: attempt.key = committed[_random() % committed.size()]; break;
    // The neighbour's key of the same place: the two race for it, and the database lets one in.
    case RowKind::RepeatOther: attempt.key = KeyOf((_writer + 1) % _writers, index); break;
    case RowKind::RolledBack: attempt.commit = false; break;
  }
  return attempt;
}

}  // namespace zelsms::testing
