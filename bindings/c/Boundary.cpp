/*
 * Turns exceptions into the code and text a C caller reads back, with one record per thread. A
 * caught exception is classified into a code and message, the message is copied into the thread's
 * record, and zelsms_error_last hands out a pointer to the view inside it. A later store or clear
 * on the same thread overwrites that view, so a caller must copy text it wants to keep.
 */
#include "Boundary.h"

#include <new>

#include "zelsms/Answers.h"
#include "zelsms/ConvertError.h"

namespace zelsms::c {
namespace {

struct LastError {
  std::string message;
  zelsms_error view{ZELSMS_OK, ""};
};

LastError& ThisThreadsError() noexcept {
  thread_local LastError error;
  return error;
}

}  // namespace

Classified Classify(const std::exception_ptr& error) noexcept {
  try {
    try {
      // The first matching handler wins, so std::exception must stay below the specific types;
      // CError would otherwise lose its own code.
      std::rethrow_exception(error);
    } catch (const CError& e) {
      return {e.Code(), e.what()};
    } catch (const ConvertError& e) {
      return {ZELSMS_ECONVERT, e.what()};
    } catch (const AnswerError& e) {
      return {ZELSMS_EANSWER, e.what()};
    } catch (const std::invalid_argument& e) {
      return {ZELSMS_EINVALID, e.what()};
    } catch (const std::bad_alloc&) {
      return {ZELSMS_ENOMEM, "out of memory"};
    } catch (const std::exception& e) {
      return {ZELSMS_ERROR, e.what()};
    } catch (...) {
      return {ZELSMS_ERROR, "an unknown error"};
    }
  } catch (...) {
    // Copying a what() into the result ran out of memory.
    return {ZELSMS_ENOMEM, std::string()};
  }
}

int SetLastError(int code, const std::string& message) noexcept {
  LastError& last = ThisThreadsError();
  try {
    last.message = message;
  } catch (...) {
    last.message.clear();  // out of memory: the code still tells what happened
  }
  last.view.code = code;
  // Taken again after each assignment, because a longer message can move the string's buffer.
  last.view.message = last.message.c_str();
  return code;
}

void ClearLastError() noexcept {
  LastError& last = ThisThreadsError();
  last.message.clear();
  last.view.code = ZELSMS_OK;
  last.view.message = last.message.c_str();
}

}  // namespace zelsms::c

extern "C" const zelsms_error* zelsms_error_last(void) {
  zelsms::c::LastError& last = zelsms::c::ThisThreadsError();
  return &last.view;
}
