// What the plugin tells its host when it starts: the handshake line in normal mode, the
// reattach instructions in debug mode, and the environment that governs both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tfplugin::plugin {

inline constexpr const char* kMagicCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
inline constexpr std::string_view kMagicCookieValue =
    "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// Shown on stderr when the executable is started by hand rather than by its host.
inline constexpr std::string_view kNotStartedByHostMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The ports the host allows; {0, 0} lets the kernel choose any free port.
struct PortRange {
  int min = 0;
  int max = 0;
};

// Reads PLUGIN_MIN_PORT and PLUGIN_MAX_PORT as given (nullopt = unset, which counts as 0).
base::Result<PortRange> ParsePortRange(const std::optional<std::string>& min,
                                       const std::optional<std::string>& max);

// "1|<version>|tcp|<address>|grpc|<certificate>" plus "|true" when multiplexing was asked
// for, ended by a line feed. `certificate_base64` is empty for plaintext serving.
std::string HandshakeLine(int protocol_version, std::string_view listen_address,
                          std::string_view certificate_base64, bool multiplex);

// What a developer needs to attach the host to a plugin serving in debug mode.
struct ReattachConfig {
  std::string provider_address;  // key of the JSON object
  int protocol_version = 6;
  long pid = 0;
  std::string listen_address;  // host:port of the loopback listener
};

// The compact JSON the host reads from TF_REATTACH_PROVIDERS; fails when it cannot be built.
base::Result<std::string> ReattachJson(const ReattachConfig& config);

// The instructions printed on stdout in debug mode, for both Windows shells.
std::string ReattachInstructions(std::string_view reattach_json);

}  // namespace tfplugin::plugin
