// The batch engine's errors as the command line ends on them: what the user gave (the file,
// the journal, a value) is usage; a journal that failed while being written stopped the run
// as a lost connection would; a gateway that could not be asked or read during tracking ends
// as an exchange that failed or an answer that could not be read.
#pragma once

#include <string>

#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Track.h>

#include "Failure.h"

namespace zelsms::cli {

template <typename Call>
auto Engine(Call call) {
  try {
    return call();
  } catch (const batch::InputError& error) {
    throw Failure(kUsage, error.what());
  } catch (const batch::StorageError& error) {
    throw Failure(error.During() == batch::StorageError::When::Opening ? kUsage : kNoAnswer,
                  std::string("the journal ") + error.what());
  } catch (const batch::TrackError& error) {
    if (error.What() == batch::TrackError::Kind::AccountRefused) throw Failure(kUnreadable, AccountRefused());
    throw Failure(error.What() == batch::TrackError::Kind::NoAnswer ? kNoAnswer : kUnreadable, error.what());
  }
}

}  // namespace zelsms::cli
