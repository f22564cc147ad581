#include "providerserver/provider_server.h"

#include <openssl/ssl.h>

#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "plugin/log.h"
#include "plugin/serve.h"
#include "proto6server/server.h"

namespace tfplugin::providerserver {

int ServeProvider(int argc, char** argv, framework::ProviderFactory factory,
                  const ServeProviderOptions& options) {
#ifdef TW_OPENSSL_WITHOUT_CONFIG
  // A statically linked OpenSSL would read the openssl.cnf of the machine it was built on, at that
  // machine's path, and might be told there to load provider modules, which a static executable
  // cannot load. Its TLS settings are the executable's own, as a Go provider's are.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  base::FlagSet flags(argc > 0 ? argv[0] : "terraform-provider");
  const bool* debug = flags.Bool("debug", false, "run with debugger support");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case base::FlagParseResult::kOk:
      break;
    case base::FlagParseResult::kHelp:
      return 0;
    case base::FlagParseResult::kError:
      return 2;
  }

  plugin::ServiceFactory services = [&factory](plugin::h2::MethodTable& methods) {
    proto6server::AddProviderService(std::move(factory), methods);
  };
  plugin::ServeOptions serve_options{
      .provider_address = options.address,
      .debug = *debug,
      .protocol_version = 6,
  };
  if (std::optional<std::string> error = plugin::Serve(services, serve_options)) {
    std::cerr << plugin::FatalLogLine(*error, std::time(nullptr)) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace tfplugin::providerserver
