#include "HttpFrontEnd.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>

#include "Options.h"
#include "ReceiveControl.h"
#include "TlsContext.h"
#include "WorkerPool.h"

namespace zelsms::sandbox {
namespace {

// A form body of the gateway's operations is a few kilobytes; far more is not a client.
constexpr std::size_t kMaxBody = 1024 * 1024;
// Enough workers that hundreds of connections that send nothing leave some for real
// requests; once a crowd has gone, its workers go too.
constexpr WorkerLimits kWorkers{1024, 4, std::chrono::seconds(2)};

std::string_view QueryOf(const std::string& target) {
  const std::size_t mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

// The Content-Length a request declares, 0 when it declares none or nonsense.
std::uint64_t DeclaredLength(const httplib::Request& request) {
  const std::string text = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return error == std::errc() && end == text.data() + text.size() ? length : 0;
}

// cpp-httplib listens with a backlog of 5 and has no setting for it. A crowd connecting at
// once then loses SYNs and waits seconds for retransmits, so the listening socket (found by
// its port) is given the system's largest backlog; Linux takes a second listen() for that.
void WidenListenBacklog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    const int bound = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (bound == port) ::listen(fd, SOMAXCONN);
  }
}

std::unique_ptr<httplib::Server> MakeServer(const FrontEndSettings& settings) {
  if (settings.tlsChain.empty()) return std::make_unique<httplib::Server>();
  // From text already read, so that cpp-httplib opens no file of its own (see PemFile.h).
  return std::make_unique<httplib::SSLServer>(
      [&](SSL_CTX& context) { return UseCertificateAndKey(context, settings.tlsChain, settings.tlsKey); });
}

}  // namespace

HttpFrontEnd::HttpFrontEnd(Gateway& gateway, Account& account, RequestLog& log, const FrontEndSettings& settings)
    : _gateway(gateway), _account(account), _log(log), _server(MakeServer(settings)) {
  _server->set_payload_max_length(kMaxBody);
  // A connection that sends nothing gives its worker back after a second (five between the
  // requests of a kept connection); one that stalls part-way through a request, after five.
  _server->set_keep_alive_timeout(settings.keepAlive ? 5 : 1);
  _server->set_read_timeout(5);
  _server->set_write_timeout(5);
  // An answer goes out in more than one write (headers, body; TLS records); with Nagle's
  // algorithm the last waited for the client's delayed ACK, 40 ms on every https call.
  _server->set_tcp_nodelay(true);
  // By default every connection carries one request and is closed, as the gateway's clients
  // did: kept idle connections would tie up workers while a crowd waits. A client that reuses
  // its connection is served on it when asked for.
  _server->set_keep_alive_max_count(settings.keepAlive ? 1000 : 1);
  // cpp-httplib's default also sets SO_REUSEPORT, with which a second sandbox on a busy port
  // started silently and the two split the requests between two accounts.
  _server->set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // cpp-httplib owns the queue it is handed and deletes it when it stops.
  _server->new_task_queue = [] { return new WorkerPool(kWorkers); };

  _server->Get(R"(/fa/publicapi/([^/?]*))", [this](const httplib::Request& request, httplib::Response& response) {
    Serve(request, QueryOf(request.target), response);
  });
  // The body is read here rather than by cpp-httplib, whose compiled-in limit for form bodies
  // (8 KiB) is far below what one long message or a list of ids takes.
  _server->Post(R"(/fa/publicapi/([^/?]*))", [this](const httplib::Request& request, httplib::Response& response,
                                                   const httplib::ContentReader& read) {
    std::string body;
    if (ReadBody(request, read, body, response)) Serve(request, body, response);
  });
  _server->Post(kReceivePath, [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& read) {
    std::string body;
    if (ReadBody(request, read, body, response)) AddReceived(request, body, response);
  });

  // Everything no route took: other paths, other methods, requests too large to read.
  _server->set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!response.body.empty()) return;  // answered, and logged, by the route itself
    response.set_content(std::to_string(response.status), "text/plain; charset=utf-8");
    _log.Write(request.method.empty() ? "-" : request.method, request.path.substr(0, 80), "",
               std::to_string(response.status));
  });
}

bool HttpFrontEnd::ReadBody(const httplib::Request& request, const httplib::ContentReader& read, std::string& body,
                            httplib::Response& response) {
  // The gateway's operations take a form (application/x-www-form-urlencoded). A multipart
  // body (curl -F, an HTML form with files) is answered as a type not taken: cpp-httplib
  // would hand it to a reader that expects parts, and fail with 500.
  if (request.is_multipart_form_data()) {
    response.status = 415;  // answered and logged by the error handler
    return false;
  }
  const std::uint64_t declared = DeclaredLength(request);
  bool tooLarge = declared > kMaxBody;  // cpp-httplib then reads nothing
  // One buffer of the declared size, rather than one grown by doubling, which allocated a
  // body near the cap several times over.
  if (!tooLarge) body.reserve(declared);
  const bool complete = !tooLarge && read([&](const char* data, std::size_t length) {
    tooLarge = length > kMaxBody - body.size();  // a chunked body declares no length
    if (!tooLarge) body.append(data, length);
    return !tooLarge;
  });
  if (!complete) response.status = tooLarge ? 413 : 400;  // answered and logged by the error handler
  return complete;
}

void HttpFrontEnd::AddReceived(const httplib::Request& request, std::string_view form, httplib::Response& response) {
  // Not guarded by the account's password, so never open to another machine, whatever
  // address the sandbox listens on.
  if (!IsLoopback(request.remote_addr)) {
    response.status = 403;
    response.set_content("only from this machine", "text/plain; charset=utf-8");
    _log.Write(request.method, kReceivePath, "", "403 not loopback");
    return;
  }
  const Answer answer = AddReceivedMessage(_account, DecodeForm(form));
  response.status = answer.status;
  response.set_content(answer.body, answer.contentType.c_str());
  _log.Write(request.method, kReceivePath, "", answer.outcome);
}

void HttpFrontEnd::Serve(const httplib::Request& request, std::string_view form, httplib::Response& response) {
  const std::string segment = request.matches[1];
  const FormPairs parameters = DecodeForm(form);
  const std::string username = Find(parameters, "username").value_or("");
  const std::optional<Answer> answer = _gateway.Handle(segment, parameters);
  if (!answer) {
    response.status = 404;
    response.set_content("Not found", "text/plain; charset=utf-8");
    _log.Write(request.method, segment, username, "404 not found");
    return;
  }
  response.status = answer->status;
  if (!answer->retryAfter.empty()) response.set_header("Retry-After", answer->retryAfter);
  response.set_content(answer->body, answer->contentType.c_str());
  _log.Write(request.method, segment, username, answer->outcome);
}

HttpFrontEnd::~HttpFrontEnd() = default;

bool HttpFrontEnd::Valid() const { return _server->is_valid(); }

int HttpFrontEnd::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? _server->bind_to_any_port(host) : (_server->bind_to_port(host, port) ? port : -1);
  if (bound > 0) WidenListenBacklog(bound);
  return bound;
}

bool HttpFrontEnd::Run() { return _server->listen_after_bind(); }

bool HttpFrontEnd::Running() const { return _server->is_running(); }

void HttpFrontEnd::Stop() { _server->stop(); }

}  // namespace zelsms::sandbox
