// The provider's protocol service, each call's handler called with the request bytes as the
// transport would pass them. Input: a sequence of calls, each
// one byte choosing the call, two bytes (big-endian) of length and that many bytes of its
// serialized request message. Every input gets a fresh service, so that an input replays alone.
// The real provider serves the calls, except that a configured client always talks to a loopback
// port that refuses connections: no API is reachable from here, and every API call fails fast.
#include <arpa/inet.h>
#include <google/protobuf/stubs/logging.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "plugin/h2/grpc_call.h"
#include "proto6server/server.h"
#include "provider/client_handover.h"
#include "provider/provider.h"

namespace {

namespace fw = tfplugin::framework;

// A loopback address whose port is bound but never listened on, so connecting is refused.
const std::string& RefusingURL() {
  static const std::string url = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    // The descriptor stays open for the life of the process, keeping the port taken.
    // Root certificates and proxies matter only for https and remote hosts, never reached here;
    // reading a certificate directory for every configured client would cost seconds an input.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                             "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    // Serializing a string field that is not UTF-8 only logs: Terraform could not read the
    // message, so here it is a fault.
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
          std::fprintf(stderr, "protobuf: %s\n", message.c_str());
          // Parsing such a string fails the parse, which is how a request should end.
          if (level >= google::protobuf::LOGLEVEL_ERROR &&
              message.find("when serializing") != std::string::npos) {
            std::abort();
          }
        });
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }();
  return url;
}

// The real provider with its configured client redirected to RefusingURL().
class UnreachableAPIProvider final : public fw::Provider {
 public:
  UnreachableAPIProvider()
      : inner_("fuzz", [](const std::string&) -> std::optional<std::string> {
          return std::nullopt;  // no TIDEWARDEN_API_KEY: the key comes from the fuzzed config
        }) {}

  void Metadata(const fw::ProviderMetadataRequest& req,
                fw::ProviderMetadataResponse& resp) override {
    inner_.Metadata(req, resp);
  }
  void Schema(const fw::SchemaRequest& req, fw::SchemaResponse& resp) override {
    inner_.Schema(req, resp);
  }
  void Configure(std::stop_token ctx, const fw::ProviderConfigureRequest& req,
                 fw::ProviderConfigureResponse& resp) override {
    inner_.Configure(ctx, req, resp);
    if (resp.diagnostics.HasError()) return;
    auto client =
        tidewarden::provider::api::NewClient(RefusingURL(), RefusingURL() + "/token", "key");
    resp.resource_data = client;
    resp.data_source_data = client;
  }
  std::vector<fw::ResourceFactory> Resources() override { return inner_.Resources(); }
  std::vector<fw::DataSourceFactory> DataSources() override { return inner_.DataSources(); }

 private:
  tidewarden::provider::tidewardenProvider inner_;
};

// Indexed by the call byte modulo their number.
constexpr const char* kMethods[] = {
    "GetMetadata",
    "GetProviderSchema",
    "ValidateProviderConfig",
    "ValidateResourceConfig",
    "ValidateDataResourceConfig",
    "UpgradeResourceState",
    "GetResourceIdentitySchemas",
    "ConfigureProvider",
    "ReadResource",
    "PlanResourceChange",
    "ApplyResourceChange",
    "ImportResourceState",
    "ReadDataSource",
    "GetFunctions",
    "StopProvider",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace h2 = tfplugin::plugin::h2;
  (void)RefusingURL();  // the process's one-time setup
  h2::MethodTable methods;
  tfplugin::proto6server::AddProviderService(
      [] { return std::make_unique<UnreachableAPIProvider>(); }, methods);

  size_t pos = 0;
  int calls = 0;
  while (pos + 3 <= size && calls++ < 16) {
    const uint8_t call = data[pos];
    const size_t length = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    const size_t take = std::min(length, size - pos);
    const std::string_view message(reinterpret_cast<const char*>(data) + pos, take);
    pos += take;
    const std::string path =
        std::string("/tfplugin6.Provider/") + kMethods[call % std::size(kMethods)];
    const h2::UnaryHandler* handler = methods.FindUnary(path);
    if (handler == nullptr) std::abort();
    h2::ServerCall context(path, {}, std::nullopt, 256 << 20, nullptr);
    std::string response;
    (*handler)(context, message, &response);
  }
  return 0;
}
