/*
 * Checks the port limits given by the host and builds the strings the plugin announces itself
 * with. ParsePortRange validates each bound on its own before comparing the two, and the first
 * failure is the one reported. The JSON from ReattachJson is the text ReattachInstructions wraps
 * in a command for each shell.
 */
#include "plugin/handshake.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace tfplugin::plugin {
namespace {

base::Result<int> ParsePort(const char* variable, const std::optional<std::string>& text) {
  // Unset and empty both count as 0, so a minimum of 5000 without a maximum compares 5000 > 0 and
  // is refused.
  if (!text || text->empty()) return 0;
  int port = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, port);
  // from_chars stops at the first non-digit: "80x" yields 80 but leaves ptr short of end. A number
  // too large for int is reported through ec.
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    return base::Error{std::string("invalid ") + variable + " \"" + *text +
                       "\": not a port number"};
  }
  return port;
}

}  // namespace

base::Result<PortRange> ParsePortRange(const std::optional<std::string>& min,
                                       const std::optional<std::string>& max) {
  base::Result<int> lo = ParsePort("PLUGIN_MIN_PORT", min);
  if (!lo.ok()) return lo.error();
  base::Result<int> hi = ParsePort("PLUGIN_MAX_PORT", max);
  if (!hi.ok()) return hi.error();
  if (lo.value() > hi.value()) {
    return base::Error{"invalid port range: " + std::to_string(lo.value()) + " > " +
                       std::to_string(hi.value())};
  }
  return PortRange{lo.value(), hi.value()};
}

std::string HandshakeLine(int protocol_version, std::string_view listen_address,
                          std::string_view certificate_base64, bool multiplex) {
  std::string line = "1|" + std::to_string(protocol_version) + "|tcp|";
  line.append(listen_address);
  line += "|grpc|";
  // An empty certificate still leaves its field, so a multiplexed line ends in "|grpc||true" and
  // the flag keeps its position.
  line.append(certificate_base64);
  if (multiplex) line += "|true";
  line += '\n';
  return line;
}

base::Result<std::string> ReattachJson(const ReattachConfig& config) {
  nlohmann::ordered_json server;
  server["Protocol"] = "grpc";
  server["ProtocolVersion"] = config.protocol_version;
  server["Pid"] = config.pid;
  server["Test"] = true;
  server["Addr"] = {{"Network", "tcp"}, {"String", config.listen_address}};
  nlohmann::ordered_json root;
  root[config.provider_address] = std::move(server);
  // dump throws when a string is not valid UTF-8; the caller gets an error result instead.
  try {
    return root.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error{std::string("Error building reattach string: ") + e.what()};
  }
}

std::string ReattachInstructions(std::string_view reattach_json) {
  std::string quoted;
  // A single-quoted PowerShell string writes a quote as two, so it's becomes it''s.
  for (char c : reattach_json) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  std::string text =
      "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS environment "
      "variable with the following:\n\n";
  text += "\tCommand Prompt:\tset \"TF_REATTACH_PROVIDERS=";
  text.append(reattach_json);
  text += "\"\n";
  text += "\tPowerShell:\t$env:TF_REATTACH_PROVIDERS='" + quoted + "'\n";
  text += "\n";
  return text;
}

}  // namespace tfplugin::plugin
