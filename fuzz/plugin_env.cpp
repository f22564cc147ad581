// The environment the host starts the plugin with: PLUGIN_CLIENT_CERT (PEM) and the port range
// PLUGIN_MIN_PORT / PLUGIN_MAX_PORT. Input: one byte choosing the variable, then its text (for
// the port range: the two values separated by a NUL byte, a missing one meaning unset).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/handshake.h"
#include "plugin/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plugin = tfplugin::plugin;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)plugin::CheckCertificatePem(text);
    return 0;
  }
  std::optional<std::string> min, max;
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    if (!text.empty()) min = std::string(text);
  } else {
    min = std::string(text.substr(0, nul));
    max = std::string(text.substr(nul + 1));
  }
  auto range = plugin::ParsePortRange(min, max);
  if (range.ok()) {
    const plugin::PortRange r = range.value();
    if (r.min < 0 || r.max > 65535 || r.min > r.max) std::abort();
  }
  return 0;
}
