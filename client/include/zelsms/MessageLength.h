// How many SMS parts a text costs before it is sent, by the rules handsets and gateways use
// (3GPP TS 23.038 and 23.040): the encoding the text needs, the units it takes and how they
// split into parts of a concatenated message.
//
// Input is UTF-8; an invalid sequence counts as U+FFFD, as the gateway would receive it.
// Linear in the length of the text, allocates nothing, depends on no locale, never throws.
#pragma once

#include <string_view>

#include "zelsms/Export.h"

namespace zelsms {

enum class MessageEncoding {
  Gsm7,  // every character is in the GSM 03.38 default alphabet or its extension table
  Ucs2,  // anything else: Persian, emoji, ...
};

struct MessageLength {
  MessageEncoding encoding = MessageEncoding::Gsm7;
  // GSM-7: septets, the extension characters | ^ € { } [ ] ~ \ and form feed taking two
  // (escape and character). UCS-2: UTF-16 code units, a character beyond the Basic
  // Multilingual Plane (an emoji) taking two.
  int units = 0;
  // 0 for an empty text; 1 when the text fits one part (160 septets or 70 units); else the
  // number of parts of a concatenated message, which hold 153 septets or 67 units each, since
  // their header takes the rest. An escape pair or a surrogate pair is never split across two
  // parts, so a part may be left one unit short.
  //
  // units and segments saturate at the largest int: a text of more units than that (2 GiB
  // and more) shows units = 2147483647, never a negative or wrapped count, and its segments
  // stay exact up to that same bound.
  int segments = 0;
  int unitsPerSegment = 160;  // 160, 153, 70 or 67, as applies
  int unitsLeft = 160;        // how many more units fit in the last part
};

[[nodiscard]] ZELSMS_EXPORT MessageLength MeasureMessage(std::string_view utf8) noexcept;

// "GSM-7" or "UCS-2".
[[nodiscard]] ZELSMS_EXPORT const char* Name(MessageEncoding encoding) noexcept;

}  // namespace zelsms
