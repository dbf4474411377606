// The batch engine's errors as the command line ends on them: what the user gave (the file,
// the journal, a value) is usage; a journal that failed while being written stopped the run
// as a lost connection would; a gateway that could not be asked or read during tracking ends
// as an exchange that failed or an answer that could not be read. `store` names what a
// storage error was about in its message: the journal, or the queue `zelsms serve` drains.
#pragma once

#include <string>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Track.h>

#include "Failure.h"

namespace zelsms::cli {

template <typename Call>
auto Engine(Call call, const char* store = "the journal ") {
  try {
    return call();
  } catch (const batch::InputError& error) {
    throw Failure(kUsage, error.what());
  } catch (const batch::StorageError& error) {
    throw Failure(error.During() == batch::StorageError::When::Opening ? kUsage : kNoAnswer,
                  std::string(store) + error.what());
  } catch (const batch::TrackError& error) {
    if (error.What() == batch::TrackError::Kind::AccountRefused) throw Failure(kUnreadable, AccountRefused());
    throw Failure(error.What() == batch::TrackError::Kind::NoAnswer ? kNoAnswer : kUnreadable, error.what());
  }
}

}  // namespace zelsms::cli
