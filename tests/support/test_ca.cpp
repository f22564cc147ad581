/*
 * Builds a small certificate chain with OpenSSL for TLS tests: a self-signed CA and the server
 * certificates it signs, written as PEM files. Create makes the directory, the keys, both
 * certificates and the files in that order and gives up at the first failure. The CA's certificate
 * and private key stay in the object as PEM text, which IssueServerCert parses again for each
 * further certificate. The destructor removes the directory with everything written there.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace twtest {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because "hash" is computed from the subject's public key
  // and "keyid" is read from the issuer. The subject's key must therefore be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so `ext` is freed here whether or not it
  // worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// With a null `issuer` the certificate names itself as issuer, so `issuer_key` must then be its
// own key, as Create passes for the CA. Returns null when an extension or the signature fails.
Cert MakeCert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
              EVP_PKEY* issuer_key, bool ca,
              const char* subject_alt_name =
                  "DNS:localhost,DNS:api.tidewarden.test,"
                  "IP:127.0.0.1,IP:::1") {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now. Starting an hour back keeps the certificate valid for a clock
  // that runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tidewarden tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the CA's subject key identifier, which the CA got from "hash" above; "always" makes a
    // missing one an error.
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (*subject_alt_name != '\0') {
      ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, subject_alt_name);
    }
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

std::unique_ptr<TestCA> TestCA::Create(std::string* error) {
  auto fail = [&](const char* why) -> std::unique_ptr<TestCA> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-test-ca-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return fail("cannot create a temporary directory");
  // From here on a failure destroys `ca`, whose destructor removes the directory; dir_ is set at
  // once for that reason.
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->dir_ = tmpl;

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail("cannot generate keys");
  Cert ca_cert = MakeCert(ca_key.get(), "tidewarden test CA", 1, nullptr, ca_key.get(), true);
  if (!ca_cert) return fail("cannot make the CA certificate");
  Cert server_cert = MakeCert(server_key.get(), "localhost", 2, ca_cert.get(), ca_key.get(), false);
  if (!server_cert) return fail("cannot make the server certificate");

  ca->ca_cert_pem_ = CertPem(ca_cert.get());
  ca->ca_key_pem_ = KeyPem(ca_key.get());
  ca->ca_cert_file_ = ca->dir_ + "/ca.pem";
  ca->server_cert_file_ = ca->dir_ + "/server.pem";
  ca->server_key_file_ = ca->dir_ + "/server-key.pem";
  if (!WriteFile(ca->ca_cert_file_, ca->ca_cert_pem_) ||
      !WriteFile(ca->server_cert_file_, CertPem(server_cert.get())) ||
      !WriteFile(ca->server_key_file_, KeyPem(server_key.get()))) {
    return fail("cannot write the PEM files");
  }
  return ca;
}

bool TestCA::IssueServerCert(const std::string& name, const std::string& common_name,
                             const std::string& subject_alt_name, std::string* cert_file,
                             std::string* key_file) const {
  BIO* bio = BIO_new_mem_buf(ca_cert_pem_.data(), static_cast<int>(ca_cert_pem_.size()));
  Cert ca_cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  bio = BIO_new_mem_buf(ca_key_pem_.data(), static_cast<int>(ca_key_pem_.size()));
  Key ca_key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Key key(EVP_EC_gen("P-256"));
  if (!ca_cert || !ca_key || !key) return false;
  // Create uses serials 1 and 2, and the first one here is 101, so certificates of one CA never
  // share a serial. All TestCA objects share the counter.
  static long serial = 100;
  Cert cert = MakeCert(key.get(), common_name.c_str(), ++serial, ca_cert.get(), ca_key.get(), false,
                       subject_alt_name.c_str());
  if (!cert) return false;
  *cert_file = dir_ + "/" + name + ".pem";
  *key_file = dir_ + "/" + name + "-key.pem";
  // Reusing a `name` overwrites the earlier pair of files.
  return WriteFile(*cert_file, CertPem(cert.get())) && WriteFile(*key_file, KeyPem(key.get()));
}

TestCA::~TestCA() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace twtest
