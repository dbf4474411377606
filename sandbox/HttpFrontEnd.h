// The sandbox's HTTP side on cpp-httplib: routes "/fa/publicapi/<segment>" by GET (query) and
// POST (form body) to the gateway, POST /sandbox/receive from loopback to the account (see
// ReceiveControl.h), answers 404 to every other path, and logs each request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Gateway.h"
#include "RequestLog.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}

namespace zelsms::sandbox {

struct FrontEndSettings {
  bool keepAlive = false;  // keep connections open for a client's next request
  std::string tlsChain;  // with tlsKey, PEM text already read: serve https
  std::string tlsKey;
};

class HttpFrontEnd {
 public:
  HttpFrontEnd(Gateway& gateway, Account& account, RequestLog& log, const FrontEndSettings& settings);
  // False when the TLS certificate or key could not be loaded.
  [[nodiscard]] bool Valid() const;
  ~HttpFrontEnd();

  // The port it is bound to, or -1 when it could not bind.
  [[nodiscard]] int Bind(const std::string& host, int port);
  // Serves until Stop(); false when serving failed.
  bool Run();
  // True once Run() serves; Stop() before then would not reach it.
  [[nodiscard]] bool Running() const;
  void Stop();

 private:
  // False, with the response's status set, when the body is too large or cut short.
  static bool ReadBody(const httplib::Request& request, const httplib::ContentReader& read, std::string& body,
                       httplib::Response& response);
  void Serve(const httplib::Request& request, std::string_view form, httplib::Response& response);
  void AddReceived(const httplib::Request& request, std::string_view form, httplib::Response& response);

  Gateway& _gateway;
  Account& _account;
  RequestLog& _log;
  std::unique_ptr<httplib::Server> _server;
};

}  // namespace zelsms::sandbox
