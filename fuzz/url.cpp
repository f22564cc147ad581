// URLs as the HTTP client reads them: a request URL, a Location value resolved against it, a
// proxy variable. Whatever the text, reading it must neither crash nor quote a parsed password.
#include "net/url.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace net = tfplugin::net;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  tfplugin::base::Result<net::URL> url = net::ParseURL(raw);
  if (!url.ok()) {
    if (url.error().message().rfind("parse \"", 0) != 0) std::abort();
    return 0;
  }
  if (url->RequestURI().empty()) std::abort();
  url->Hostname();
  url->Port();
  if (url->password && net::RedactPassword(raw).find("xxxxx") == std::string::npos) std::abort();
  static const net::URL base = net::ParseURL("https://user:pw@api.example.test/v1/a?q=1").value();
  const net::URL resolved = net::ResolveReference(base, *url);
  if (!resolved.host.empty() && resolved.RequestURI().empty()) std::abort();
  net::ProxyForURL(raw, [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HTTPS_PROXY") return "http://proxy.example.test:3128";
    if (std::string(name) == "NO_PROXY") return ".example.test,10.0.0.0/8,[::1]:8443";
    return std::nullopt;
  });
  return 0;
}
