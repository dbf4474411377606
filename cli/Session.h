// The client a command talks through, made from the options, the environment and the config
// file, in that order of precedence, and the two ways an exchange ends badly: no answer
// (exit 3) or an answer that cannot be read (exit 4).
//
// A session also makes gateway-locale's regional settings the process's (when one is named),
// since the command line uses them for nothing but reading the gateway's dates: what it shows
// is ISO 8601 whatever the locale.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zelsms/Answers.h>
#include <zelsms/AsyncClient.h>
#include <zelsms/Zelsms.h>

#include "Arguments.h"
#include "Console.h"
#include "Failure.h"

namespace zelsms::cli {

class Session {
 public:
  // A dry run needs no password: nothing is sent, and it would be shown as *** anyway. With
  // `async`, also a non-blocking client of the same account, address, bounds and logging.
  // The environment, the password's standard input and the log's standard error are the
  // console's, which outlives the session.
  Session(const Console& console, const GlobalOptions& options, bool needPassword, bool async = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] ZelSmsClass& Client() { return *_client; }
  // The non-blocking client (a session made with `async`): a follower's polls, which a stop
  // cancels through their RequestHandle.
  [[nodiscard]] AsyncClient& Async() { return *_async; }

  // Holds every request back instead of sending it, keeping the last one to show.
  void HoldBack();
  [[nodiscard]] const std::optional<RequestRecord>& HeldBack() const { return _heldBack; }

  // The result of an operation that converts its answer (an integer, a date-time).
  template <typename Call>
  auto Converted(Call call) {
    try {
      return call();
    } catch (const ConvertError& error) {
      FailIfNoAnswer();
      throw Failure(kUnreadable, Unconverted(error.what()));
    }
  }

  // The text of an operation that returns the gateway's answer, read by `parse`.
  template <typename Parse>
  auto Read(const std::string& answer, Parse parse) {
    if (answer.empty()) FailIfNoAnswer();
    try {
      return parse(answer);
    } catch (const AnswerError& error) {
      throw Failure(kUnreadable, Unread(answer, error.what()));
    }
  }

  // Raises Failure(kNoAnswer) with the transport's reason when the last exchange failed.
  void FailIfNoAnswer() const;
  // That reason ("no answer from ... (kind): ..."), or empty when the last exchange was answered.
  [[nodiscard]] std::string NoAnswerReason() const;
  // The same for an exchange of the non-blocking client.
  [[nodiscard]] std::string NoAnswerReason(const TransportFailure& failure) const;

  // What to say of an answer that did not convert: the conversion's message, except that the
  // gateway's refusal of the account is said as that (it is no number, but no garbled one).
  [[nodiscard]] static std::string Unconverted(const std::string& message);
  // What to say of an answer that could not be read: `message`, except that the gateway's
  // refusal of the account is said as that.
  [[nodiscard]] static std::string Unread(const std::string& answer, const std::string& message);

  // The locale named by --gateway-locale, ZELSMS_GATEWAY_LOCALE or the config file; empty
  // when none is, and the user's own is used.
  [[nodiscard]] const std::string& GatewayLocale() const { return _gatewayLocale; }

 private:
  std::string _gatewayLocale;
  std::optional<ZelSmsClass> _client;
  std::unique_ptr<AsyncClient> _async;
  std::optional<RequestRecord> _heldBack;
  bool _verbose = false;
};

}  // namespace zelsms::cli
