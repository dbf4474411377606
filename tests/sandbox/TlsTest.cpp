// An https gateway address is spoken with the certificate verified: a server whose
// certificate no authority signed is refused, and nothing of the request reaches it.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestEnvironment.h"
#include "zelsms/Zelsms.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;

class SelfSignedServer {
 public:
  SelfSignedServer() : _dir(fs::temp_directory_path() / ("zelsms-tls-" + std::to_string(::getpid()))) {
    fs::create_directories(_dir);
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (_dir / "key.pem").string() +
                                "' -out '" + (_dir / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    _server = std::make_unique<httplib::SSLServer>((_dir / "cert.pem").c_str(), (_dir / "key.pem").c_str());
    _server->Post("/fa/publicapi/getCredit", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content("1500", "text/plain");
    });
    _port = _server->bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server->listen_after_bind(); });
  }
  ~SelfSignedServer() {
    if (_server) _server->stop();
    if (_thread.joinable()) _thread.join();
    fs::remove_all(_dir);
  }

  [[nodiscard]] bool Running() const { return _port > 0; }
  [[nodiscard]] std::string Url() const { return "https://127.0.0.1:" + std::to_string(_port); }
  std::atomic<int> requests{0};

 private:
  fs::path _dir;
  std::unique_ptr<httplib::SSLServer> _server;
  int _port = -1;
  std::thread _thread;
};

TEST(Tls, AnUntrustedCertificateIsRefused) {
  SelfSignedServer server;
  if (!server.Running()) GTEST_SKIP() << "openssl could not make a certificate here";
  auto client = testing::ClientAt(server.Url(), "user", "s3cret", TSendMethod::Post);
  EXPECT_THROW((void)client.GetCredit(), ConvertError);
  EXPECT_NE(client.LastTransportError().find("certificate"), std::string::npos) << client.LastTransportError();
  EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace zelsms
