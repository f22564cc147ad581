#include "net/tls_roots.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace tfplugin::net::internal {

bool IssuerUnknown(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Adds every certificate of every regular file in `dir` to `store`, whatever the file names.
// Other PEM blocks (keys, CRLs) and unreadable files are passed over. False once `go_on` says to
// stop (between files); what was added until then stays.
template <typename GoOn>
bool AddCertificatesOfDir(const std::string& dir, X509_STORE* store, const CertFileReader& read,
                          GoOn go_on) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool whole = true;
  while (const dirent* e = ::readdir(d)) {
    if (!go_on()) {
      whole = false;
      break;
    }
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::optional<std::string> text = read(path);
    if (!text) continue;
    BIO* in = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (in == nullptr) continue;
    while (X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);  // a duplicate (a hashed name's link) is no error
      X509_free(x);
    }
    BIO_free(in);
  }
  ::closedir(d);
  ERR_clear_error();
  return whole;
}

// Adds the certificates of the file SSL_CERT_FILE names to `store`. Why none could be taken from
// it, in Go's words for a file that cannot be opened or read; empty when one was.
std::string AddCertificatesOfFile(const std::string& path, X509_STORE* store) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "open " + path + ": " + ErrnoText(errno);
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const int read_error = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_error != 0) return "read " + path + ": " + ErrnoText(read_error);
  int added = 0;
  if (BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {
    while (X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++added;
    }
    BIO_free(in);
  }
  ERR_clear_error();
  if (added == 0) return "no PEM certificate in " + path;
  return "";
}

}  // namespace

TlsRoots::TlsRoots(const base::Getenv& getenv, CertFileReader read_file)
    : read_file_(read_file ? std::move(read_file) : CertFileReader(ReadWholeFile)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // A server may close without close_notify; the framing of the answer says whether it is whole.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  const std::optional<std::string> file = getenv("SSL_CERT_FILE");
  if (file && !file->empty()) ca_file_ = *file;  // else the system's bundle, found when needed
  const std::optional<std::string> dirs = getenv("SSL_CERT_DIR");
  // The system's own directories are kept by its tools under hashed names; they are never read
  // whole.
  ca_dirs_from_env_ = dirs && !dirs->empty();
  if (ca_dirs_from_env_) {
    std::size_t start = 0;
    while (start <= dirs->size()) {
      std::size_t colon = dirs->find(':', start);
      if (colon == std::string::npos) colon = dirs->size();
      if (colon > start) ca_dirs_.push_back(dirs->substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    ca_dirs_ = {X509_get_default_cert_dir(), "/etc/ssl/certs", "/etc/pki/tls/certs"};
  }
}

TlsRoots::~TlsRoots() { SSL_CTX_free(ctx_); }

SSL_CTX* TlsRoots::Context() {
  std::call_once(loaded_, [this] {
    // A missing file or directory only means fewer roots: the handshake says what is missing.
    if (!ca_file_.empty()) {
      ca_file_problem_ = AddCertificatesOfFile(ca_file_, SSL_CTX_get_cert_store(ctx_));
    } else {
      // OpenSSL is linked into the release binary, so its built-in path is the build machine's
      // layout; the bundle sits elsewhere on other distributions. The first one found serves.
      bool found = false;
      for (const char* bundle : {X509_get_default_cert_file(),
                                 "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
                                 "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
                                 "/etc/ssl/ca-bundle.pem",              // openSUSE
                                 "/etc/pki/tls/cacert.pem",             // OpenELEC
                                 "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS
                                 "/etc/ssl/cert.pem"}) {                               // Alpine
        if (SSL_CTX_load_verify_file(ctx_, bundle) == 1) {
          found = true;
          break;
        }
      }
      no_bundle_.store(!found && !ca_dirs_from_env_);
    }
    for (const std::string& dir : ca_dirs_) SSL_CTX_load_verify_dir(ctx_, dir.c_str());
    ERR_clear_error();
  });
  return ctx_;
}

bool TlsRoots::MayCureByReadingDirs(long verify_result, bool dirs_were_whole) const {
  return IssuerUnknown(verify_result) && ca_dirs_from_env_ && !dirs_were_whole;
}

Step TlsRoots::ReadDirsWhole(const std::stop_token& stop, Clock::time_point deadline) {
  auto ended = [&] {
    return stop.stop_requested() ? Step{Fail::kCancelled, ""} : Step{Fail::kTimeout, ""};
  };
  std::unique_lock<std::mutex> lock(dirs_mu_);
  if (!dirs_changed_.wait_until(lock, stop, deadline,
                                [&] { return dirs_state_ != DirsState::kReading; })) {
    return ended();
  }
  if (dirs_state_ == DirsState::kRead) return {};
  dirs_state_ = DirsState::kReading;
  lock.unlock();
  X509_STORE* store = SSL_CTX_get_cert_store(Context());
  const auto go_on = [&] { return !stop.stop_requested() && Clock::now() < deadline; };
  bool whole = true;
  for (const std::string& dir : ca_dirs_) {
    if (!(whole = AddCertificatesOfDir(dir, store, read_file_, go_on))) break;
  }
  lock.lock();
  dirs_state_ = whole ? DirsState::kRead : DirsState::kUnread;
  if (whole) dirs_whole_.store(true);
  lock.unlock();
  dirs_changed_.notify_all();
  return whole ? Step{} : ended();
}

Step TlsRoots::WithBundleHint(Step s, const Conn& c) const {
  if (s.fail == Fail::kTransport && !ca_file_problem_.empty() && IssuerUnknown(c.verify_result)) {
    s.why += " (SSL_CERT_FILE names a file that could not be used: " + ca_file_problem_ + ")";
  }
  if (s.fail == Fail::kTransport && no_bundle_.load() && IssuerUnknown(c.verify_result)) {
    s.why +=
        " (no CA bundle found on this system: set SSL_CERT_FILE to a PEM file of the CA "
        "certificates to trust)";
  }
  return s;
}

}  // namespace tfplugin::net::internal
