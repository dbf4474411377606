// The edge of the C interface: the per-thread last error, and the one function through which
// every C call runs, so that no exception ever reaches a C caller.
#pragma once

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "zelsms.h"

namespace zelsms::c {

// An error the C layer raises itself: a zelsms_error_code and its text.
class CError : public std::runtime_error {
 public:
  CError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  [[nodiscard]] int Code() const noexcept { return _code; }

 private:
  int _code;
};

struct Classified {
  int code = ZELSMS_ERROR;
  std::string message;
};

// The code and text of an exception: CError its own, ConvertError ZELSMS_ECONVERT,
// AnswerError ZELSMS_EANSWER, std::invalid_argument ZELSMS_EINVALID, std::bad_alloc
// ZELSMS_ENOMEM, anything else ZELSMS_ERROR; the text is what() unchanged.
[[nodiscard]] Classified Classify(const std::exception_ptr& error) noexcept;

// Keep the thread's last error, and give its code back.
int SetLastError(int code, const std::string& message) noexcept;
void ClearLastError() noexcept;

// Runs `body`; ZELSMS_OK when it returns, else the code of what it threw, with its text kept
// as the thread's last error.
template <typename Body>
int Boundary(Body&& body) noexcept {
  try {
    body();
    ClearLastError();
    return ZELSMS_OK;
  } catch (...) {
    Classified failure = Classify(std::current_exception());
    return SetLastError(failure.code, failure.message);
  }
}

template <typename T>
T* Required(T* pointer, const char* name) {
  if (pointer == nullptr) throw CError(ZELSMS_EINVALID, std::string(name) + " is NULL");
  return pointer;
}

// The value a C caller passed for an enumeration, read without loading it as the C++ enum:
// C lets any int through, and a value beyond the enumerators is undefined behaviour in C++.
template <typename Enum>
[[nodiscard]] int RawValue(const Enum& value) noexcept {
  static_assert(sizeof(Enum) == sizeof(int), "C enumerations are ints here");
  int raw = 0;
  std::memcpy(&raw, &value, sizeof raw);
  return raw;
}

// An optional text argument: NULL counts as "".
[[nodiscard]] inline std::string OrEmpty(const char* text) { return text == nullptr ? std::string() : text; }

}  // namespace zelsms::c
