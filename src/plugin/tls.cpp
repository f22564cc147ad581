/*
 * Builds a self-signed P-256 certificate with its key in memory, and parses PEM certificates
 * handed in as text. GenerateServerIdentity goes through a fixed order: key, serial, names and
 * validity, extensions, signature, then the PEM and DER encodings. The OpenSSL objects sit in
 * unique_ptrs, so each early error return frees them, and the key and certificate pass to
 * shared_ptrs in the result at the end. Failures come back as base::Error, most of them with text
 * from OpenSSL's error queue, which is cleared on the way.
 */
#include "plugin/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tfplugin::plugin {
namespace {

// Carries the free function as a template argument, so the smart pointer needs no stored function
// pointer and cannot be given the wrong one at run time.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// OpenSSL's queued error text, or `fallback` when it queued none; clears the queue.
std::string OpenSslError(const char* fallback) {
  // Takes the earliest queued error, usually the one nearest the cause, and drops the rest so they
  // cannot show up in a later, unrelated message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(fallback) + ": " + text;
}

// The BIO keeps ownership of `data`, so the bytes are copied out before the caller frees it.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// X509_add_ext stores a copy, so `ext` is still freed here; -1 appends it after the existing
// extensions.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A P-256 key made through the EC_KEY interface. OpenSSL 3.0 puts the public half of a key made
// by its providers (EVP_EC_gen) into a certificate through its encoder, then reads it back through
// its decoder, which together cost a quarter of a start; a key that carries its ASN.1 method is
// written directly. Its operations still run in the default provider.
PKeyPtr NewP256Key() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PKeyPtr key(EVP_PKEY_new());
  // A successful assign hands `ec` to `key`, which frees it from then on. It is the last test in
  // the chain, so on any failure `ec` is still ours and has to be freed by hand; EC_KEY_free
  // accepts null.
  if (ec == nullptr || !key || EC_KEY_generate_key(ec) != 1 ||
      EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
#pragma GCC diagnostic pop
  return key;
}

}  // namespace

base::Result<ServerIdentity> GenerateServerIdentity(std::chrono::system_clock::time_point now) {
  PKeyPtr key = NewP256Key();
  if (!key) return base::Error{OpenSslError("generating the server key failed")};

  X509Ptr cert(X509_new());
  if (!cert) return base::Error{OpenSslError("allocating the server certificate failed")};
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Error{OpenSslError("choosing the certificate serial failed")};
  }

  std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
  constexpr long kValiditySeconds = 262980L * 3600L;  // about 30 years
  // Points into the certificate, so the CN entry added below changes the subject in place. The
  // issuer must be set after that, since it takes a copy of the name; equal names are part of what
  // makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            // Backdated so that a host whose clock runs slightly behind still accepts it.
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -30, &now_seconds) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kValiditySeconds, &now_seconds) !=
                nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) return base::Error{OpenSslError("filling the server certificate failed")};

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject. The "hash" key identifier below is computed from
  // the subject's public key, so X509_set_pubkey must already have run.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ok = AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
       AddExtension(cert.get(), &ctx, NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") &&
       AddExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth") &&
       AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost") &&
       AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!ok) return base::Error{OpenSslError("adding certificate extensions failed")};
  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Error{OpenSslError("signing the server certificate failed")};
  }

  ServerIdentity identity;
  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  if (!cert_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1) {
    return base::Error{OpenSslError("encoding the server identity failed")};
  }
  identity.certificate_pem = BioContents(cert_pem.get());
  // `key` is empty from here on, so this has to follow the signing.
  identity.private_key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);

  // The first call, with no buffer, only measures the encoding. The second one writes it and moves
  // `out` past the end, which is why a separate pointer is passed and the buffer's own start stays
  // untouched.
  int der_length = i2d_X509(cert.get(), nullptr);
  if (der_length <= 0) return base::Error{OpenSslError("encoding the server certificate failed")};
  identity.certificate_der.resize(static_cast<size_t>(der_length));
  auto* out = reinterpret_cast<unsigned char*>(identity.certificate_der.data());
  if (i2d_X509(cert.get(), &out) != der_length) {
    return base::Error{OpenSslError("encoding the server certificate failed")};
  }
  identity.certificate = std::shared_ptr<X509>(cert.release(), X509_free);
  return identity;
}

base::Result<std::string> ServerIdentity::PrivateKeyPem() const {
  BioPtr pem(BIO_new(BIO_s_mem()));
  // A null key, as in a default-made ServerIdentity, gives an error. No cipher is passed, so the
  // PEM text is unencrypted.
  if (!private_key || !pem ||
      PEM_write_bio_PrivateKey(pem.get(), private_key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return base::Error{OpenSslError("encoding the server key failed")};
  }
  return BioContents(pem.get());
}

base::Result<std::vector<std::shared_ptr<X509>>> ParseCertificatesPem(std::string_view pem) {
  // The BIO reads `pem` in place without copying, so the text must stay alive until parsing ends.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Error{OpenSslError("reading the client certificate failed")};
  std::vector<std::shared_ptr<X509>> certificates;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(cert, X509_free);
  }
  // The loop ends on end-of-data, which OpenSSL queues as an error too.
  unsigned long last = ERR_peek_last_error();
  // Running out of PEM blocks gives the "no start line" reason; a block that starts but does not
  // parse leaves a different one. The empty check comes first, so a single broken block is
  // reported as no certificate, while a good one followed by a broken one is reported as
  // unreadable data.
  bool clean_end = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certificates.empty()) {
    return base::Error{"the client certificate holds no PEM certificate"};
  }
  if (!clean_end) return base::Error{"the client certificate holds unreadable PEM data"};
  return certificates;
}

std::string CheckCertificatePem(std::string_view pem) {
  base::Result<std::vector<std::shared_ptr<X509>>> certificates = ParseCertificatesPem(pem);
  // The parsed certificates are dropped; only the outcome counts.
  return certificates.ok() ? "" : certificates.error().message();
}

}  // namespace tfplugin::plugin
