// What the program does for its own safety before it reads a single option, and the last
// thing it does before it exits: make sure what it printed was delivered.
#pragma once

namespace zelsms::cli {

// Makes the process non-dumpable, so that a crash leaves no core file holding the password
// and no other process of this user may read its memory (as ssh-agent and gpg-agent do), and
// opens /dev/null (read-only) on any of descriptors 0, 1 and 2 that the caller left closed:
// otherwise the next file opened (a journal, say) would take that number, and whatever is
// written to standard error would land inside it. Writes there fail as on the closed one.
void HardenProcess() noexcept;

// Flushes and closes standard output. When that fails, says so on standard error and gives
// kOutputLost (unless `code` already tells of a failure, which it keeps): a script must not
// take an answer that never reached it for one that did.
[[nodiscard]] int FinishOutput(int code) noexcept;

}  // namespace zelsms::cli
