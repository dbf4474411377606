// Reading a batch file: CSV (RFC 4180: quoted fields, commas and line breaks inside quotes, a
// header line) in UTF-8, with the columns to and message, and optionally sender, at and id.
// The file is read record by record, never held whole, so that a file of any length can be
// checked first and then streamed again to be sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zelsms/MessageLength.h>

#include <zelsms/DateTime.h>

namespace zelsms::batch {

struct Row {
  std::size_t row = 0;   // the record's number after the header, from 1
  std::size_t line = 0;  // the file's line on which the record starts, from 1
  std::string to;
  std::string message;
  std::string sender;           // the row's own, else the default
  std::optional<TDateTime> at;  // empty: the moment it is sent
  std::string id;               // the row's own; empty: the batch makes one
  std::string dropped;          // recipients of `to` not sent to (an exclusion list's), comma-separated
  // Each recipient of `to` in its place as exclusion lists are matched against it (E.164
  // digits with a region, the digits as written without), comma-separated; empty: not known.
  std::string numbers;
};

struct BadRow {
  std::size_t row = 0;
  std::size_t line = 0;
  std::string reason;
};

struct FileSummary {
  std::size_t rows = 0;  // good rows and bad ones
  std::size_t bad = 0;
  std::string sha256;  // of the file's bytes, in hex
};

class MessageTemplate;

struct ReadOptions {
  std::string defaultSender;  // fills an empty or missing sender
  // When given, every row's message is made from it, and the file needs no message column: a
  // row is bad when a placeholder names no column of the file, or when its value is empty
  // (unless allowEmpty).
  const MessageTemplate* messageTemplate = nullptr;
  bool allowEmpty = false;
};

// Reads `path`, calling `onRow` for each good record and `onBad` for each bad one, in order.
// A file that cannot be read, is not CSV, or whose header lacks to or message (without a
// template) raises InputError.
FileSummary ReadBatchFile(const std::string& path, const ReadOptions& options, const std::function<void(Row&&)>& onRow,
                          const std::function<void(const BadRow&)>& onBad);
// With `defaultSender` and no template.
FileSummary ReadBatchFile(const std::string& path, const std::string& defaultSender,
                          const std::function<void(Row&&)>& onRow, const std::function<void(const BadRow&)>& onBad);

// How many recipients a row's comma-separated `to` names.
[[nodiscard]] std::size_t RecipientCount(const std::string& to);

// The row that costs the most: its line, its parts for one recipient and for all.
struct Costliest {
  std::size_t line = 0;  // 0: no good row
  int segments = 0;
  std::int64_t parts = 0;
  MessageEncoding encoding = MessageEncoding::Gsm7;
};

// What a file holds, as a journal takes it.
struct Checked {
  FileSummary file;
  std::size_t good = 0;
  std::int64_t parts = 0;  // of the good rows
  Costliest costliest;
  // Rows whose values turned a template that is GSM-7 into UCS-2 (each part holds 67
  // characters instead of 153): how many, and the lines of the first few.
  std::size_t turnedUcs2 = 0;
  std::vector<std::size_t> turnedUcs2Lines;
  // Rows all of whose recipients are excluded (among the good ones), and recipients dropped
  // by the exclusion lists; apart from them, recipients given again in their row (with a
  // region: another way of writing one number), sent once.
  std::size_t excluded = 0;
  std::size_t dropped = 0;
  std::size_t repeated = 0;
  // Recipients that will go with something besides digits (spaces, a +), which gateways may
  // refuse, and the line of the first.
  std::size_t notDigitsOnly = 0;
  std::size_t notDigitsOnlyLine = 0;
  // The first rows as they will be sent: whom to (the recipients kept), parts, text.
  struct Shown {
    std::size_t line = 0;
    std::string to;
    std::int64_t parts = 0;
    std::string message;
  };
  std::vector<Shown> first;
};

}  // namespace zelsms::batch
