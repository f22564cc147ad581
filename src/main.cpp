// terraform-provider-tidewarden: started by Terraform, serves the tidewarden provider over the
// plugin protocol until Terraform shuts it down.
#include <openssl/ssl.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "build_config.h"
#include "plugin/log.h"
#include "plugin/serve.h"
#include "proto6server/server.h"
#include "provider/provider.h"

// The release's version, reported in the provider's metadata; set by the build, never at run
// time.
const std::string Version = tidewarden::build::kVersion;

int main(int argc, char** argv) {
#ifdef TW_OPENSSL_WITHOUT_CONFIG
  // A statically linked OpenSSL would read the openssl.cnf of the machine it was built on, at that
  // machine's path, and might be told there to load provider modules, which a static executable
  // cannot load. Its TLS settings are the executable's own, as a Go provider's are.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  tfplugin::base::FlagSet flags(argc > 0 ? argv[0] : "terraform-provider-tidewarden");
  const bool* debug = flags.Bool("debug", false, "run with debugger support");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case tfplugin::base::FlagParseResult::kOk:
      break;
    case tfplugin::base::FlagParseResult::kHelp:
      return 0;
    case tfplugin::base::FlagParseResult::kError:
      return 2;
  }

  tfplugin::plugin::ServiceFactory services = [](tfplugin::plugin::h2::MethodTable& methods) {
    tfplugin::proto6server::AddProviderService(tidewarden::provider::New(Version), methods);
  };
  tfplugin::plugin::ServeOptions options{
      .provider_address = std::string(tidewarden::build::kRegistryHost) + "/tidewarden/tidewarden",
      .debug = *debug,
      .protocol_version = 0,
  };
  if (std::optional<std::string> error = tfplugin::plugin::Serve(services, options)) {
    std::cerr << tfplugin::plugin::FatalLogLine(*error, std::time(nullptr)) << std::flush;
    return 1;
  }
  return 0;
}
