// An https gateway address is spoken with the certificate verified: a gateway whose
// certificate a trusted authority signed is reached, and one that no trusted authority signed
// is refused with a verification error before any of the request reaches it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "ChildProcess.h"
#include "SandboxProcess.h"
#include "ServerThread.h"
#include "TestEnvironment.h"
#include "zelsms/Zelsms.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;

// libcurl's text for CURLE_PEER_FAILED_VERIFICATION: the certificate was read and not trusted.
constexpr const char* kNotTrusted = "SSL peer certificate or SSH remote key was not OK";

// A test authority, a certificate for 127.0.0.1 that it signs, and one that signs itself.
class Certificates {
 public:
  Certificates() : _dir(fs::temp_directory_path() / ("zelsms-tls-" + std::to_string(::getpid()))) {
    fs::create_directories(_dir);
    std::ofstream(_dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    _made = Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=zelsms-test-authority"
                " -keyout ca.key -out ca.pem") &&
            Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout signed.key -out signed.csr") &&
            Run("openssl x509 -req -in signed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
                " -extfile ext.cnf -out signed.pem") &&
            Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                " -addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem");
  }
  ~Certificates() { fs::remove_all(_dir); }

  [[nodiscard]] bool Made() const { return _made; }
  [[nodiscard]] std::string Path(const char* name) const { return (_dir / name).string(); }

  // Runs a shell command in the certificates' folder, quietly; true when it succeeded.
  [[nodiscard]] bool Run(const std::string& command) const {
    return std::system(("cd '" + _dir.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  fs::path _dir;
  bool _made = false;
};

// A gateway over https that answers the credit query, counting the requests that reach it.
class TlsGateway {
 public:
  TlsGateway(const std::string& certificate, const std::string& key)
      : _server(certificate.c_str(), key.c_str()) {
    _server.Post("/fa/publicapi/getCredit", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content("1500", "text/plain");
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    _running.emplace(_server);
  }

  [[nodiscard]] std::string Url() const { return "https://127.0.0.1:" + std::to_string(_port); }
  std::atomic<int> requests{0};

 private:
  httplib::SSLServer _server;
  int _port = -1;
  std::optional<testing::ServerThread> _running;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!certificates.Made()) GTEST_SKIP() << "openssl could not make the test certificates here";
  }

  static ZelSmsClass Client(const std::string& url, const std::string& caFile) {
    ZelSmsClass client("user", "s3cret", TSendMethod::Post, url);
    TransportOptions options;
    options.caFile = caFile;
    client.SetTransportOptions(options);
    return client;
  }

  Certificates certificates;
};

TEST_F(Tls, AGatewaySignedByTheNamedAuthorityIsReached) {
  TlsGateway gateway(certificates.Path("signed.pem"), certificates.Path("signed.key"));
  auto client = Client(gateway.Url(), certificates.Path("ca.pem"));
  EXPECT_EQ(client.GetCredit(), 1500) << client.LastTransportError();
  EXPECT_EQ(gateway.requests, 1);
}

TEST_F(Tls, AGatewayNoTrustedAuthoritySignedIsRefused) {
  const struct {
    const char* name;
    const char* certificate;
    const char* key;
    const char* caFile;  // empty: the system's authorities
  } rows[] = {
      {"self-signed, test authority named", "self.pem", "self.key", "ca.pem"},
      {"signed by the test authority, system authorities", "signed.pem", "signed.key", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsGateway gateway(certificates.Path(row.certificate), certificates.Path(row.key));
    auto client = Client(gateway.Url(), *row.caFile ? certificates.Path(row.caFile) : "");
    EXPECT_THROW((void)client.GetCredit(), ConvertError);
    EXPECT_EQ(client.LastTransportError().rfind(kNotTrusted, 0), 0u) << client.LastTransportError();
    EXPECT_EQ(gateway.requests, 0);
  }
}

// The sandbox serves https for the demo and the benchmarks; a client trusts its test
// certificate through caFile, without touching the system's store, and keeps its connection
// (and TLS session) when it reuses it.
TEST_F(Tls, TheSandboxServesHttpsToAClientThatNamesTheAuthority) {
  testing::SandboxProcess sandbox({"--tls-cert", certificates.Path("signed.pem"), "--tls-key",
                                   certificates.Path("signed.key"), "--keep-alive"});
  ASSERT_EQ(sandbox.BaseUrl().rfind("https://127.0.0.1:", 0), 0u) << sandbox.BaseUrl();
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reusing" : "a connection each");
    ZelSmsClass client("demo", "demo", TSendMethod::Post, sandbox.BaseUrl());
    TransportOptions options;
    options.caFile = certificates.Path("ca.pem");
    options.reuseConnection = reuse;
    client.SetTransportOptions(options);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.GetCredit(), 1000) << client.LastTransportError();
  }
  ZelSmsClass untrusting("demo", "demo", TSendMethod::Post, sandbox.BaseUrl());
  EXPECT_THROW((void)untrusting.GetCredit(), ConvertError);
  EXPECT_EQ(untrusting.LastTransportFailure().kind, TransportFailureKind::Tls);
}

// A certificate that an intermediate authority signed reaches a client that trusts only the
// root when the file holds the chain after it; the same certificate alone does not. An
// encrypted key is refused at once rather than asked for its passphrase.
TEST_F(Tls, TheSandboxSendsTheChainItsCertificateFileHolds) {
  ASSERT_TRUE(certificates.Run(
      "(printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > mid.cnf &&"
      " openssl req -newkey rsa:2048 -nodes -subj /CN=zelsms-test-intermediate -keyout mid.key -out mid.csr &&"
      " openssl x509 -req -in mid.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile mid.cnf"
      " -out mid.pem &&"
      " openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr &&"
      " openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -days 1 -extfile ext.cnf"
      " -out leaf.pem && cat leaf.pem mid.pem > chain.pem &&"
      " openssl pkey -in leaf.key -aes256 -passout pass:secret -out encrypted.key)"));
  const struct {
    const char* certificate;
    bool reached;
  } rows[] = {{"chain.pem", true}, {"leaf.pem", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.certificate);
    testing::SandboxProcess sandbox({"--tls-cert", certificates.Path(row.certificate), "--tls-key",
                                     certificates.Path("leaf.key")});
    ZelSmsClass client("demo", "demo", TSendMethod::Post, sandbox.BaseUrl());
    TransportOptions options;
    options.caFile = certificates.Path("ca.pem");
    client.SetTransportOptions(options);
    if (row.reached) {
      EXPECT_EQ(client.GetCredit(), 1000) << client.LastTransportError();
    } else {
      EXPECT_THROW((void)client.GetCredit(), ConvertError);
      EXPECT_EQ(client.LastTransportFailure().kind, TransportFailureKind::Tls) << client.LastTransportError();
    }
  }
  const testing::Finished refused = testing::RunProgram(
      testing::SandboxProcess::ProgramPath(),
      {"--tls-cert", certificates.Path("chain.pem"), "--tls-key", certificates.Path("encrypted.key")}, {}, "",
      std::chrono::seconds(10));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("not a PEM certificate and key that belong together"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace zelsms
