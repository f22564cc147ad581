// A throwaway certificate authority and a server certificate for localhost, written as PEM files
// to a fresh temporary directory, so tests can serve TLS on loopback and trust it through
// SSL_CERT_FILE.
#pragma once

#include <memory>
#include <string>

namespace twtest {

// Owns its directory and removes it (with the files) on destruction. Not copyable.
class TestCA {
 public:
  // Makes an EC P-256 CA and a server certificate it signed, valid from an hour ago for two days,
  // with subject alternative names DNS:localhost, IP:127.0.0.1, IP:::1 and DNS:api.tidewarden.test
  // (a name that resolves nowhere: only a proxy reaches it). Returns nullptr (and the reason in
  // *error) on failure.
  static std::unique_ptr<TestCA> Create(std::string* error = nullptr);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_cert_file() const { return ca_cert_file_; }          // the CA, PEM
  const std::string& server_cert_file() const { return server_cert_file_; }  // leaf, PEM
  const std::string& server_key_file() const { return server_key_file_; }    // leaf key, PEM
  const std::string& ca_cert_pem() const { return ca_cert_pem_; }

  // Issues another server certificate from this CA, with `common_name` and the subjectAltName
  // `subject_alt_name` in OpenSSL's notation ("DNS:a.test,IP:127.0.0.1"; empty: no extension at
  // all), written to <dir>/<name>.pem and <dir>/<name>-key.pem. Not thread-safe.
  bool IssueServerCert(const std::string& name, const std::string& common_name,
                       const std::string& subject_alt_name, std::string* cert_file,
                       std::string* key_file) const;

 private:
  TestCA() = default;
  std::string dir_, ca_cert_file_, server_cert_file_, server_key_file_, ca_cert_pem_, ca_key_pem_;
};

}  // namespace twtest
