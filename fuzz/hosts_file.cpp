// /etc/hosts as the resolver reads it. Whatever the text, every name it keeps is in lower case and
// rooted, every address is one the dialer can use, and a lookup agrees with the table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ri = tfplugin::net::resolve_internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ri::HostsTable table = ri::ParseHosts(text);
  for (const auto& [name, addresses] : table.by_name) {
    if (name.empty() || name.back() != '.' || addresses.empty()) std::abort();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') std::abort();
    }
    for (const std::string& address : addresses) {
      if (!ri::ParseIPLiteral(address, 443)) std::abort();
    }
  }
  for (std::string_view name : {"localhost", "API.example.test.", "api.example.test"}) {
    if (ri::HostsLookup(text, name) != ri::HostsLookup(table, name)) std::abort();
  }
  return 0;
}
