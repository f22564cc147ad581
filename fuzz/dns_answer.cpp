// A DNS server's answer as the resolver reads it (the first byte picks the question's type, A or
// AAAA; the rest is the message). Whatever the bytes, the reading stays within them and says
// either which addresses it found or why it found none.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "net/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ri = tfplugin::net::resolve_internal;
  if (size == 0) return 0;
  const int type = (data[0] & 1) != 0 ? 28 : 1;
  const ri::DnsReply r = ri::ReadDnsReply(type, data + 1, size - 1);
  if (r.found.empty() == r.error.empty()) std::abort();
  if (!r.found.empty() && !r.settled) std::abort();
  for (const tfplugin::net::SocketAddress& e : r.found) {
    const bool v4 = e.address.ss_family == AF_INET && e.length == sizeof(sockaddr_in);
    const bool v6 = e.address.ss_family == AF_INET6 && e.length == sizeof(sockaddr_in6);
    if (!v4 && !v6) std::abort();
  }
  // Each address takes at least a record's fixed part and its data.
  if (r.found.size() * 14 > size) std::abort();
  return 0;
}
