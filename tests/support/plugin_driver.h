// Drives the provider executable the way Terraform does, for protocol-level tests the CLI
// cannot express: the handshake, mutual TLS with a one-time client certificate, typed calls of
// the Provider service, Shutdown, and debug mode's reattach instructions.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin.grpc.pb.h"
#include "support/process.h"
#include "tfplugin6.grpc.pb.h"

namespace twtest {

inline constexpr const char* kMagicCookie =
    "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// $TW_BINARY_DIR/src/terraform-provider-tidewarden (the freshly built executable).
std::string ProviderBinaryPath();

// A certificate and key in PEM, as a TLS peer presents them.
struct Identity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A one-time identity made like Terraform's client certificate: ECDSA P-521, self-signed, CA,
// CN and DNS SAN localhost, serverAuth and clientAuth. Aborts the process on an OpenSSL failure.
Identity MakeClientIdentity();

// PEM text of a DER certificate; empty when the DER does not parse.
std::string DerToPem(std::string_view der);

// The fields of a handshake line.
struct Handshake {
  std::vector<std::string> fields;
  int coreVersion = 0;
  int protocol_version = 0;
  std::string network;
  std::string address;  // host:port
  std::string protocol;
  std::string certificate;  // field 6 as printed (base64 DER, no padding), empty for plaintext
  // Splits `line` at "|"; nullopt when it has fewer than 6 fields or non-numeric versions.
  static std::optional<Handshake> Parse(std::string_view line);
};

// How to start the executable. The defaults are exactly what Terraform 1.11 sets.
struct PluginStartOptions {
  std::vector<std::string> args;
  std::optional<std::string> cookie = kMagicCookie;  // nullopt: unset
  bool autoMtls = true;              // generate a client identity and pass it in PLUGIN_CLIENT_CERT
  std::optional<Identity> identity;  // with autoMtls: use this one instead of a fresh one
  std::optional<std::string> protocolVersions = "6,5";
  std::optional<std::string> minPort = "10000";
  std::optional<std::string> maxPort = "25000";
  std::map<std::string, std::optional<std::string>> env;  // extra overrides
  std::string binary;                                     // empty: ProviderBinaryPath()
};

// A provider process after its handshake. Not thread-safe, except that channels and stubs it
// hands out may be used from any thread. Destruction kills the process if it still runs.
class PluginProcess {
 public:
  // Starts the process and waits up to 10 s for the handshake line; nullptr and *error when it
  // does not come or does not parse.
  static std::unique_ptr<PluginProcess> Start(const PluginStartOptions& options,
                                              std::string* error);

  const Handshake& handshake() const { return handshake_; }
  const Identity& clientIdentity() const { return clientIdentity_; }
  Process& process() { return *process_; }

  // A channel like Terraform's: `identity` as client certificate (none when nullptr), the
  // handshake's certificate as the only trusted root, server name "localhost". Plaintext when
  // the handshake carries no certificate.
  std::shared_ptr<grpc::Channel> Dial(const Identity* identity) const;
  // Dial with the identity passed in PLUGIN_CLIENT_CERT.
  std::shared_ptr<grpc::Channel> Dial() const { return Dial(&clientIdentity_); }

  // Typed stubs on one shared channel made by Dial().
  tfplugin6::Provider::Stub& provider();
  ::plugin::GRPCController::Stub& controller();
  ::plugin::GRPCStdio::Stub& stdio();

  // Calls GRPCController/Shutdown.
  grpc::Status Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  PluginProcess() = default;
  std::shared_ptr<grpc::Channel> channel();

  std::unique_ptr<Process> process_;
  Handshake handshake_;
  Identity clientIdentity_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tfplugin6::Provider::Stub> provider_;
  std::unique_ptr<::plugin::GRPCController::Stub> controller_;
  std::unique_ptr<::plugin::GRPCStdio::Stub> stdio_;
};

// A client context whose call fails after `timeout`.
std::unique_ptr<grpc::ClientContext> CallContext(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Calls grpc.health.v1.Health/Check for `service`; on success *servingStatus holds the answer
// (0 UNKNOWN, 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN).
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         int* servingStatus,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Debug mode's reattach information, parsed back from the instructions on stdout.
struct ReattachInfo {
  std::string json;              // the JSON text as printed
  std::string provider_address;  // the JSON's only key
  std::string protocol;
  int protocol_version = 0;
  long pid = 0;
  bool test = false;
  std::string network;
  std::string address;
  size_t keyCount = 0;  // number of top-level keys
};

// Parses the instructions printed in debug mode; nullopt when their shape is wrong.
std::optional<ReattachInfo> ParseReattachInstructions(std::string_view stdoutText);

}  // namespace twtest
