// The roots the HTTP client trusts: SSL_CERT_FILE or the system's bundle, and the directories of
// SSL_CERT_DIR (or the system's), in the one TLS context of a client. Internal to src/net.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/env.h"
#include "net/http.h"
#include "net/http_conn.h"

namespace tfplugin::net::internal {

// The verification failures a root found in a file of a certificate directory, under a name other
// than its subject hash, could cure.
bool IssuerUnknown(long verify_result);

// Thread-safe. The trust settings are read from the environment once, when constructed; the
// roots are loaded by the first TLS handshake. A directory is searched by hashed file name as a
// certificate is needed: reading a large one whole costs hundreds of milliseconds. Only when a
// handshake finds no issuer that way are SSL_CERT_DIR's directories read whole, once, since their
// files may have any names.
class TlsRoots {
 public:
  // `read_file` reads one file of a directory read whole; empty: the file system.
  TlsRoots(const base::Getenv& getenv, CertFileReader read_file);
  ~TlsRoots();
  TlsRoots(const TlsRoots&) = delete;
  TlsRoots& operator=(const TlsRoots&) = delete;

  // The client's TLS context, its roots loaded on the first call.
  SSL_CTX* Context();

  // Whether reading SSL_CERT_DIR whole could cure a handshake refused with `verify_result`: the
  // directories came from the environment and have not all been read yet. `dirs_were_whole`
  // is what DirsWhole said before the handshake, so that a read another exchange finished
  // meanwhile counts.
  bool MayCureByReadingDirs(long verify_result, bool dirs_were_whole) const;
  bool DirsWhole() const { return dirs_whole_.load(); }

  // Puts every certificate of SSL_CERT_DIR's files in the store. One exchange reads while others
  // wait; each stops at its own deadline or stop (between files: one file's read is not
  // interrupted). A read cut short is begun again by the next exchange that needs it. The store
  // locks itself against handshakes running meanwhile.
  Step ReadDirsWhole(const std::stop_token& stop, Clock::time_point deadline);

  // `s` with a hint of how to name a CA bundle when none was found and the certificate's issuer
  // was unknown (a bare container refuses every certificate), or of why the file SSL_CERT_FILE
  // names gave no root (missing, unreadable, no certificate in it).
  Step WithBundleHint(Step s, const Conn& c) const;

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  std::vector<std::string> ca_dirs_;
  bool ca_dirs_from_env_ = false;
  CertFileReader read_file_;
  std::once_flag loaded_;
  std::atomic<bool> no_bundle_{false};  // neither SSL_CERT_FILE nor any of the usual bundles
  // Why SSL_CERT_FILE gave no root; written once under loaded_, read after Context() returned.
  std::string ca_file_problem_;

  std::mutex dirs_mu_;  // guards dirs_state_
  std::condition_variable_any dirs_changed_;
  enum class DirsState { kUnread, kReading, kRead } dirs_state_ = DirsState::kUnread;
  std::atomic<bool> dirs_whole_{false};  // set once every file of ca_dirs_ is in the store
};

}  // namespace tfplugin::net::internal
