// The server's side of automatic mutual TLS: a one-time identity per process start.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tfplugin::plugin {

// A private key and its self-signed certificate, in the forms the TLS stack and the handshake
// line need.
struct ServerIdentity {
  std::string certificate_pem;
  std::string certificate_der;
  // The certificate itself, for the TLS stack: every parse of a certificate costs OpenSSL 3 a
  // pass through its key decoder.
  std::shared_ptr<X509> certificate;
  // The key itself: OpenSSL 3 encodes and decodes keys through its provider machinery, and a PEM
  // round trip cost about 1.3 ms of every start.
  std::shared_ptr<EVP_PKEY> private_key;

  // The key as PKCS#8 PEM, for a peer that takes keys as text.
  base::Result<std::string> PrivateKeyPem() const;
};

// Makes a fresh ECDSA P-256 key and a self-signed certificate usable by the host's verifier:
// CN and DNS SAN "localhost", CA, keyUsage digitalSignature/keyEncipherment/keyAgreement/
// keyCertSign, extKeyUsage serverAuth+clientAuth, valid from now-30 s for 262,980 hours,
// SHA-256 signature, random 128-bit serial. Thread-safe.
base::Result<ServerIdentity> GenerateServerIdentity(std::chrono::system_clock::time_point now);

// The certificates in `pem`, in order: at least one, and nothing unparsable beside them. The
// error's message says what is wrong. Thread-safe.
base::Result<std::vector<std::shared_ptr<X509>>> ParseCertificatesPem(std::string_view pem);

// Checks that `pem` holds at least one parsable certificate and nothing unparsable; returns
// the error message, or an empty string when it is usable as the client's trust anchor.
std::string CheckCertificatePem(std::string_view pem);

}  // namespace tfplugin::plugin
