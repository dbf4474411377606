// Text from others (a gateway's answer, a received message from any sender) made safe to
// put on a terminal: control characters are shown as escapes instead of being obeyed, so
// that no text can move the cursor, retitle the window or clear the screen. JSON escapes the
// C0 controls itself, but not the C1 ones: JsonForTerminal does that.
#pragma once

#include <string>
#include <string_view>

namespace zelsms::cli {

// Every C0 control character and DEL as \xNN ("\x1b"), every C1 control (U+0080 to U+009F,
// which some terminals obey like ESC [) as \u00NN; all else, other UTF-8 included, as it is.
// Line breaks and tabs are escaped too, unless `keepLines` (for messages of our own whose
// lines are ours).
[[nodiscard]] std::string Printable(std::string_view text, bool keepLines = false);

// A JSON text (UTF-8, as nlohmann-json writes it) with every C1 control written as its \u00NN
// escape: the same document, which no terminal can take for a command. Outside its strings
// a JSON text holds no such character, so each one found is inside a string.
[[nodiscard]] std::string JsonForTerminal(std::string json);

}  // namespace zelsms::cli
