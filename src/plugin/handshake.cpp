#include "plugin/handshake.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace tfplugin::plugin {
namespace {

Result<int> ParsePort(const char* variable, const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  int port = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, port);
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    return Error{std::string("invalid ") + variable + " \"" + *text + "\": not a port number"};
  }
  return port;
}

}  // namespace

Result<PortRange> ParsePortRange(const std::optional<std::string>& min,
                                 const std::optional<std::string>& max) {
  Result<int> lo = ParsePort("PLUGIN_MIN_PORT", min);
  if (!lo.ok()) return Error{lo.error()};
  Result<int> hi = ParsePort("PLUGIN_MAX_PORT", max);
  if (!hi.ok()) return Error{hi.error()};
  if (lo.value() > hi.value()) {
    return Error{"invalid port range: " + std::to_string(lo.value()) + " > " +
                 std::to_string(hi.value())};
  }
  return PortRange{lo.value(), hi.value()};
}

std::string HandshakeLine(int protocolVersion, std::string_view listenAddress,
                          std::string_view certificateBase64, bool multiplex) {
  std::string line = "1|" + std::to_string(protocolVersion) + "|tcp|";
  line.append(listenAddress);
  line += "|grpc|";
  line.append(certificateBase64);
  if (multiplex) line += "|true";
  line += '\n';
  return line;
}

Result<std::string> ReattachJson(const ReattachConfig& config) {
  nlohmann::ordered_json server;
  server["Protocol"] = "grpc";
  server["ProtocolVersion"] = config.protocolVersion;
  server["Pid"] = config.pid;
  server["Test"] = true;
  server["Addr"] = {{"Network", "tcp"}, {"String", config.listenAddress}};
  nlohmann::ordered_json root;
  root[config.providerAddress] = std::move(server);
  try {
    return root.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error{std::string("Error building reattach string: ") + e.what()};
  }
}

std::string ReattachInstructions(std::string_view reattachJson) {
  std::string quoted;
  for (char c : reattachJson) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  std::string text =
      "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS environment "
      "variable with the following:\n\n";
  text += "\tCommand Prompt:\tset \"TF_REATTACH_PROVIDERS=";
  text.append(reattachJson);
  text += "\"\n";
  text += "\tPowerShell:\t$env:TF_REATTACH_PROVIDERS='" + quoted + "'\n";
  text += "\n";
  return text;
}

}  // namespace tfplugin::plugin
