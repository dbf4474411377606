#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zelsms::sandbox {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// An encrypted key is refused rather than asked for: OpenSSL's default would prompt on the
// terminal and hold the start.
int NoPassphrase(char*, int, int, void*) { return 0; }

Bio Reader(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool UseChain(SSL_CTX& context, std::string_view chain) {
  const Bio bio = Reader(chain);
  if (!bio) return false;
  const Certificate leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(&context, leaf.get()) != 1) return false;
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    // add0 takes ownership only when it succeeds.
    if (SSL_CTX_add0_chain_cert(&context, next.get()) != 1) return false;
    (void)next.release();
  }
  // The loop ends at the end of the text, which OpenSSL records as an error to forget.
  ERR_clear_error();
  return true;
}

}  // namespace

bool UseCertificateAndKey(ssl_ctx_st& context, std::string_view chain, std::string_view key) {
  SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1) return false;
  if (!UseChain(context, chain)) return false;
  const Bio bio = Reader(key);
  if (!bio) return false;
  const Key privateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  return privateKey && SSL_CTX_use_PrivateKey(&context, privateKey.get()) == 1 &&
         SSL_CTX_check_private_key(&context) == 1;
}

}  // namespace zelsms::sandbox
