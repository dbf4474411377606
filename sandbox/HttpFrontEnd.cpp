#include "HttpFrontEnd.h"

#include <httplib.h>

namespace zelsms::sandbox {
namespace {

// A form body of the gateway's operations is a few kilobytes; far more is not a client.
constexpr std::size_t kMaxBody = 1024 * 1024;

std::string_view QueryOf(const std::string& target) {
  const std::size_t mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

}  // namespace

HttpFrontEnd::HttpFrontEnd(Gateway& gateway, RequestLog& log)
    : _gateway(gateway), _log(log), _server(std::make_unique<httplib::Server>()) {
  _server->set_payload_max_length(kMaxBody);
  _server->set_read_timeout(5);
  _server->set_write_timeout(5);
  _server->set_keep_alive_timeout(2);

  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    const std::string segment = request.matches[1];
    const FormPairs parameters =
        DecodeForm(request.method == "POST" ? std::string_view(request.body) : QueryOf(request.target));
    const std::string username = Find(parameters, "username").value_or("");
    const std::optional<Answer> answer = _gateway.Handle(segment, parameters);
    if (!answer) {
      response.status = 404;
      response.set_content("Not found", "text/plain; charset=utf-8");
      _log.Write(request.method, segment, username, "404 not found");
      return;
    }
    response.status = answer->status;
    response.set_content(answer->body, answer->contentType.c_str());
    _log.Write(request.method, segment, username, answer->outcome);
  };
  _server->Get(R"(/fa/publicapi/([^/?]*))", handle);
  _server->Post(R"(/fa/publicapi/([^/?]*))", handle);

  // Everything no route took: other paths, other methods, requests too large to read.
  _server->set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.path.rfind("/fa/publicapi/", 0) == 0 && response.status == 404) return;  // logged above
    response.set_content(std::to_string(response.status), "text/plain; charset=utf-8");
    _log.Write(request.method.empty() ? "-" : request.method, request.path.substr(0, 80), "",
               std::to_string(response.status));
  });
}

HttpFrontEnd::~HttpFrontEnd() = default;

int HttpFrontEnd::Bind(const std::string& host, int port) {
  if (port == 0) return _server->bind_to_any_port(host);
  return _server->bind_to_port(host, port) ? port : -1;
}

bool HttpFrontEnd::Run() { return _server->listen_after_bind(); }

void HttpFrontEnd::Stop() { _server->stop(); }

}  // namespace zelsms::sandbox
