// Serving a provider to its host over the plugin protocol: the handshake, mutual TLS, the
// plugin-host services, debug mode and an orderly end.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "plugin/h2/grpc_call.h"

namespace tfplugin::plugin {

struct ServeOptions {
  // "hostname/namespace/type"; the key of the reattach information in debug mode.
  std::string provider_address;
  // Debug mode: no cookie check and no handshake line, reattach instructions on stdout,
  // plaintext HTTP/2, serving until an interrupt or a shutdown request.
  bool debug = false;
  // 0 selects the default, 6; 5 and 6 are announced as given; anything else is refused.
  int protocol_version = 0;
  // Where the host's variables (TF_PLUGIN_MAGIC_COOKIE, PLUGIN_*) are read from.
  base::Getenv getenv = base::ProcessGetenv;
};

// Adds the methods to serve beside the plugin-host services (typically the provider's) to the
// table. Called once per process; the handlers it adds live until serving has ended, and must
// return once their call is cancelled.
using ServiceFactory = std::function<void(h2::MethodTable& methods)>;

// The message for options Serve refuses, or nullopt when they are fine.
std::optional<std::string> ValidateServeOptions(const ServeOptions& options);

// Raises the soft limit on open descriptors to the hard one, as Go's runtime does at start (no
// child process of ours needs the lower one back), so that a stranger's connect flood meets the
// server's own connection bounds long before the process runs out of descriptors. Returns the
// soft limit now in force (0 when it cannot be read). Serve calls it first.
rlim_t RaiseDescriptorLimit();

// Serves until the host's shutdown request (or, in debug mode, an interrupt) and returns
// nullopt, or returns the error that kept it from serving. In normal mode serving also ends when
// the process that started this one has ended; should calls in progress keep it from ending
// within half a second, the process exits at once with status 1. In normal mode a process not
// started by its host (no or wrong TF_PLUGIN_MAGIC_COOKIE) gets a notice on stderr and exits 1
// here; failures inside the server are only logged, and serve then returns nullopt. Call at most
// once per process, from the main thread: it owns SIGINT and fds 1 and 2 meanwhile.
std::optional<std::string> Serve(const ServiceFactory& make_services, const ServeOptions& options);

}  // namespace tfplugin::plugin
