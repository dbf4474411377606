// Text put into a command that the user is told to run (a hint on standard error, the HTML
// page's line to copy): as a POSIX shell reads it back as one word, whatever it holds. A
// journal's URI has ? and &, which a shell would otherwise take for a pattern and for "run
// in the background".
#pragma once

#include <string>

namespace zelsms::cli {

// Always in single quotes, each ' within written as '\''.
[[nodiscard]] std::string ShellQuoted(const std::string& text);
// As it is when a shell reads it so already (letters, digits and _@%+=:,./-), else quoted.
[[nodiscard]] std::string ShellWord(const std::string& text);

}  // namespace zelsms::cli
