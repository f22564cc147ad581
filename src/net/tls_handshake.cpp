#include "net/tls_handshake.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace tfplugin::net::internal {
namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Names are taken from subjectAltName alone: a Common Name is no longer a name (the Web PKI gave
// it up long ago), and a wildcard stands only for a whole left-most label ("api*.example" names
// nothing).
constexpr unsigned kHostFlags =
    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// The subjectAltName entries of a certificate, IP addresses written as Go writes them.
struct AltNames {
  bool present = false;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

AltNames AltNamesOf(X509* cert) {
  AltNames names;
  names.present = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  auto* list =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      names.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
      const int n = ASN1_STRING_length(name->d.iPAddress);
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      char text[INET6_ADDRSTRLEN] = {0};
      if (n == 4 || (n == 16 && std::memcmp(b, kMapped, 12) == 0)) {
        inet_ntop(AF_INET, b + (n - 4), text, sizeof text);
      } else if (n == 16) {
        inet_ntop(AF_INET6, b, text, sizeof text);
      } else {
        continue;
      }
      names.ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(list);
  return names;
}

// Whether a name pattern covers `host`, label by label, a "*" left-most label matching any one
// label; only to word the refusal as Go does (the check itself is OpenSSL's).
bool PatternMatches(std::string pattern, std::string host) {
  pattern = base::AsciiLower(pattern);
  host = base::AsciiLower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (pattern.empty() || host.empty()) return false;
  if (std::count(pattern.begin(), pattern.end(), '.') != std::count(host.begin(), host.end(), '.'))
    return false;
  const std::size_t dot = pattern.find('.');
  if (pattern.substr(0, dot) == "*") {
    const std::size_t host_dot = host.find('.');
    return pattern.substr(dot == std::string::npos ? pattern.size() : dot) ==
           host.substr(host_dot == std::string::npos ? host.size() : host_dot);
  }
  return pattern == host;
}

// Why the certificate does not name `host`, in the words of Go's crypto/x509.
std::string HostnameErrorText(X509* cert, const std::string& host) {
  const AltNames names = AltNamesOf(cert);
  char common_name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                            sizeof common_name);
  if (!names.present && PatternMatches(common_name, host)) {
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  const bool ip = IsIPLiteral(host);
  if (ip && names.ips.empty()) {
    return "x509: cannot validate certificate for " + host +
           " because it doesn't contain any IP SANs";
  }
  std::string valid;
  for (const std::string& name : ip ? names.ips : names.dns) {
    if (!valid.empty()) valid += ", ";
    valid += name;
  }
  if (valid.empty()) {
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  }
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string Rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Why the server's certificate was refused, in Go's words and Go's order: the leaf's validity
// period, then its names, then its chain. OpenSSL builds the chain first, so a certificate that
// is both untrusted and for another name would otherwise be reported for its issuer alone.
std::string VerifyErrorText(SSL* ssl, long result, const std::string& host) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (leaf != nullptr) {
    const ASN1_TIME* not_before = X509_get0_notBefore(leaf);
    const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
    ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
    std::string expired;
    if (X509_cmp_time(not_before, nullptr) > 0) {
      expired = "before " + Rfc3339(not_before);
    } else if (X509_cmp_time(not_after, nullptr) < 0) {
      expired = "after " + Rfc3339(not_after);
    }
    const std::string now_text = Rfc3339(now);
    ASN1_TIME_free(now);
    if (!expired.empty()) {
      return "x509: certificate has expired or is not yet valid: current time " + now_text +
             " is " + expired;
    }
    const int named = IsIPLiteral(host)
                          ? X509_check_ip_asc(leaf, host.c_str(), kHostFlags)
                          : X509_check_host(leaf, host.data(), host.size(), kHostFlags, nullptr);
    if (named != 1) return HostnameErrorText(leaf, host);
  }
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

// The verification failures a root found in a file of a certificate directory, under a name other

void WatchTlsMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                     void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_HELLO_REQUEST) {
    static_cast<Conn*>(arg)->renegotiation_asked = true;
  }
}

}  // namespace

Step Handshake(Conn& c, SSL_CTX* ctx, const std::string& host, const Waiter& w) {
  c.ssl = SSL_new(ctx);
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
    return Failed("local error: tls: " + TlsErrorText());
  }
  SSL_set_msg_callback(c.ssl, WatchTlsMessage);
  SSL_set_msg_callback_arg(c.ssl, &c);
  // Without the name to check, OpenSSL would accept any certificate its roots vouch for.
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  bool named = !host.empty();
  if (named && IsIPLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else if (named) {
    named = SSL_set_tlsext_host_name(c.ssl, host.c_str()) == 1 &&
            SSL_set1_host(c.ssl, host.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    return Failed("local error: tls: cannot verify a certificate for " + base::Quote(host));
  }
  while (true) {
    const auto [rc, err] = TlsIo(c.ssl, [&] { return SSL_connect(c.ssl); });
    if (rc == 1) return {};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Step s = w.Wait(c.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !s.ok()) return s;
      continue;
    }
    if (const long v = SSL_get_verify_result(c.ssl); v != X509_V_OK) {
      ERR_clear_error();
      c.verify_result = v;
      return Failed("tls: failed to verify certificate: " + VerifyErrorText(c.ssl, v, host));
    }
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return Failed(errno != 0 ? "tls: handshake: " + ErrnoText(errno) : "tls: handshake: EOF");
    }
    return Failed("tls: handshake failure: " + TlsErrorText());
  }
}

}  // namespace tfplugin::net::internal
