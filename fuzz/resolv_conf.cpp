// resolv.conf as the resolver reads it. Whatever the text, the settings stay within Go's bounds,
// every server is an address, and the names to ask are rooted and short enough to be asked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ri = tfplugin::net::resolve_internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ri::DnsConfig c = ri::ParseResolvConf(text, "build.corp.example");
  if (c.servers.empty() || c.servers.size() > 3) std::abort();
  for (const std::string& server : c.servers) {
    if (!ri::ParseIPLiteral(server, 53)) std::abort();
  }
  if (c.ndots < 0 || c.ndots > 15 || c.timeout_seconds < 1 || c.attempts < 1) std::abort();
  for (const std::string& domain : c.search) {
    // "." itself comes only from a domain line (as in Go); its names cannot be sent and fail then.
    if (domain.empty() || domain.back() != '.') std::abort();
  }
  for (std::string_view host : {"db", "db.prod.example", "x.onion", "db."}) {
    for (const std::string& name : ri::NameList(c, host)) {
      if (name.empty() || name.back() != '.' || name.size() > 254) std::abort();
    }
  }
  return 0;
}
