// The engine's two kinds of error; only a front end turns them into exit codes.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace zelsms::batch {

// What the user gave cannot be used as it is: the file (what() names its line when there is
// one), or a journal that belongs to another file or other options. Nothing was sent because
// of it.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message, std::size_t line = 0)
      : std::runtime_error(message), _line(line) {}
  // The file's line, from 1; 0 when the error concerns no one line.
  [[nodiscard]] std::size_t Line() const { return _line; }

 private:
  std::size_t _line;
};

// The batch file is not CSV at all (a quote opened and never closed, say): unlike a bad row,
// no part of it can be sent.
class NotCsvError : public InputError {
 public:
  using InputError::InputError;
};

// The journal could not be opened, read or written. what() names the file and says SQLite's
// (or the system's) reason. A write that fails stops the run: no row may leave without its
// mark on disk.
class StorageError : public std::runtime_error {
 public:
  enum class When { Opening, Writing };
  StorageError(When when, const std::string& path, const std::string& message)
      : std::runtime_error(path + ": " + message), _when(when), _path(path) {}
  [[nodiscard]] When During() const { return _when; }
  [[nodiscard]] const std::string& Path() const { return _path; }

 private:
  When _when;
  std::string _path;
};

}  // namespace zelsms::batch
