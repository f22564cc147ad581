// The client's TLS handshake on a connection: the server's certificate verified for the URL's host
// name or address, refusals worded as Go's crypto/x509 words them. Internal to src/net.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "net/http_conn.h"

namespace tfplugin::net::internal {

// TLS over c.fd to `host`, its certificate verified for that name or address. On a refused
// certificate c.verify_result says why.
Step Handshake(Conn& c, SSL_CTX* ctx, const std::string& host, const Waiter& w);

}  // namespace tfplugin::net::internal
