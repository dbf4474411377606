// libFuzzer target: the answer readers take any text without crashing and fail only with
// AnswerError; the message length counter keeps its own arithmetic consistent; ISO dates that
// are read are written back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelsms/Answers.h"
#include "zelsms/IsoDateTime.h"
#include "zelsms/MessageLength.h"

namespace {

template <typename Parse>
void OnlyAnswerErrors(Parse parse) {
  try {
    parse();
  } catch (const zelsms::AnswerError&) {
  } catch (...) {
    std::abort();
  }
}

void CheckLength(const zelsms::MessageLength& m) {
  const int single = m.encoding == zelsms::MessageEncoding::Gsm7 ? 160 : 70;
  const bool consistent = (m.units == 0) == (m.segments == 0) && m.unitsLeft >= 0 &&
                          m.unitsLeft <= m.unitsPerSegment && (m.units > single) == (m.segments > 1) &&
                          static_cast<long long>(m.segments) * m.unitsPerSegment >= m.units &&
                          (m.segments <= 1 || m.unitsPerSegment == single - (single == 160 ? 7 : 3));
  if (!consistent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OnlyAnswerErrors([&] { (void)zelsms::ParseSendResult(text); });
  OnlyAnswerErrors([&] { (void)zelsms::ParseReceivedMessages(text); });
  OnlyAnswerErrors([&] { (void)zelsms::ParseDeliveryStates(text); });
  CheckLength(zelsms::MeasureMessage(text));
  if (const auto value = zelsms::TryParseIsoDateTime(text)) {
    const std::string written = zelsms::IsoDateTime(*value);
    if (zelsms::TryParseIsoDateTime(written) != value) std::abort();
  }
  return 0;
}
