// The sandbox's https identity: a PEM certificate chain and its private key, given as text
// already read (see PemFile.h) and put into an OpenSSL server context.
#pragma once

#include <string_view>

struct ssl_ctx_st;

namespace zelsms::sandbox {

// Sets the protocol floor, the certificate (the first in `chain`; the others are sent as its
// chain) and the key. False when a text is not PEM or the key does not belong to the
// certificate.
[[nodiscard]] bool UseCertificateAndKey(ssl_ctx_st& context, std::string_view chain, std::string_view key);

}  // namespace zelsms::sandbox
