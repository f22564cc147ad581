// Start-up cost of the provider executable as Terraform sees it: from spawning the process to
// reading its handshake line (automatic mutual TLS, Terraform's port range), over 20 starts.
// Each process is then shut down over the protocol, as Terraform does. Also prints the size of
// the executable.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/plugin_driver.h"

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "";
  if (binary.empty()) {
    const char* dir = std::getenv("TW_BINARY_DIR");
    binary = std::string(dir ? dir : "build") + "/src/terraform-provider-tidewarden";
  }
  constexpr int kStarts = 20;
  twtest::Identity identity = twtest::MakeClientIdentity();
  std::vector<double> millis;
  for (int i = 0; i < kStarts; ++i) {
    twtest::PluginStartOptions options;
    options.binary = binary;
    options.identity = identity;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    auto plugin = twtest::PluginProcess::Start(options, &error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!plugin) {
      std::fprintf(stderr, "start %d failed: %s\n", i + 1, error.c_str());
      return 1;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    grpc::Status status = plugin->Shutdown();
    auto exit = plugin->process().WaitAll(std::chrono::seconds(5));
    if (!status.ok() || !exit || !exit->Exited(0)) {
      std::fprintf(stderr, "shutdown %d failed: %s\n", i + 1, status.error_message().c_str());
      return 1;
    }
  }
  std::sort(millis.begin(), millis.end());
  double median = (millis[kStarts / 2 - 1] + millis[kStarts / 2]) / 2;
  struct stat info {};
  stat(binary.c_str(), &info);
  std::printf("startup_bench: %s\n", binary.c_str());
  std::printf("  start to handshake over %d starts: median %.1f ms, min %.1f ms, max %.1f ms\n",
              kStarts, median, millis.front(), millis.back());
  std::printf("  executable size: %lld bytes (%.1f MiB)\n", static_cast<long long>(info.st_size),
              static_cast<double>(info.st_size) / (1024.0 * 1024.0));
  return 0;
}
