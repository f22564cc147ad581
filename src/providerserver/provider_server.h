// The whole `main` of a provider executable on this framework: the command line, serving the
// provider to Terraform over the plugin protocol until Terraform shuts it down, and the log
// line a failure to serve leaves. A provider's main is one call:
//
//   int main(int argc, char** argv) {
//     return tfplugin::providerserver::ServeProvider(
//         argc, argv, acme::NewProvider("1.0.0"),
//         {.address = "registry.terraform.io/acme/acme"});
//   }
#pragma once

#include <string>

#include "framework/provider_interface.h"

namespace tfplugin::providerserver {

struct ServeProviderOptions {
  // "hostname/namespace/type", the provider's source address as `required_providers` names
  // it; debug mode prints reattach instructions under it.
  std::string address;
};

// Parses the flags of argv (`-debug`: serve for a debugger, with reattach instructions on
// stdout; `-help`), serves the provider that `factory` makes (called once), and returns the
// process's exit code: 0 after Terraform shut the provider down or after `-help`, 2 for a bad
// command line (usage on stderr), 1 when serving failed (one log line on stderr). Call it once
// per process, from main: it installs the process's signal handling and stdio redirection.
int ServeProvider(int argc, char** argv, framework::ProviderFactory factory,
                  const ServeProviderOptions& options);

}  // namespace tfplugin::providerserver
