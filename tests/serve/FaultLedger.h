// What a run of the outbox service must end with, read from witnesses that the service does
// not write itself: the writers' lines (what each committed, what the database refused as a
// repeated key, what rolled back), the outbox's rows, and the gateway's request log (which
// says " repeat ids=" of a send it took before).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "QueueRows.h"

namespace zelsms::testing {

class FaultLedger {
 public:
  // Reads one writer's output (outbox_writer's lines); a line it cannot read fails the test.
  void AddWriter(const std::string& output);

  [[nodiscard]] std::size_t Committed() const { return _committed.size(); }

  // Expects, and fails the test naming the first offenders otherwise:
  // - the database let each key in once: no key committed twice, every retry of a writer's
  //   own key refused, nothing of a rolled-back transaction in the outbox;
  // - every committed row in the outbox, and nothing else;
  // - each row that can be sent sent or unknown, each bad one refused with a reason, and at
  //   most `unknownAtMost` unknown;
  // - no send that the gateway saw twice, each sent row taken once, an unknown one at most
  //   once, and nothing taken that no writer committed.
  // Prints what the run came to (rows by state, the gateway's sends), for the test's log.
  void ExpectAccountedFor(const std::vector<QueueRow>& rows, const std::string& gatewayLog,
                          std::size_t unknownAtMost) const;

 private:
  struct Row {
    std::string kind;
    bool sendable = true;
  };
  std::map<std::string, Row> _committed;        // by key
  std::vector<std::string> _twice;              // keys committed by a second attempt
  std::vector<std::string> _ownRetriesLetIn;    // a writer's retry of its own key, committed
  std::size_t _duplicates = 0, _rolledBack = 0;
};

// For each key, how many sends the gateway took as new; the keys of sends it took as a repeat
// in `repeats`. A row of several recipients is sent under "<key>-1", "<key>-2", ...
[[nodiscard]] std::map<std::string, int> GatewaySends(const std::string& log, std::vector<std::string>& repeats);

}  // namespace zelsms::testing
