// tidewarden-sandbox: the API emulator as a standalone program, for trying the provider without an
// account and for shell-level tests. Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/emulator.h"

namespace {

using tidewarden::sandbox::Emulator;
using tidewarden::sandbox::EmulatorOptions;

// Goes to standard output for --help and to standard error after a usage error. An option added
// here also needs its branch in main and, if it takes a value, an entry in kWithValue.
constexpr char kUsage[] =
    "usage: tidewarden-sandbox [options]\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1)\n"
    "  --port N               port (default 0: any free port)\n"
    "  --tls-cert FILE        serve HTTPS with this PEM certificate chain\n"
    "  --tls-key FILE         the certificate's PEM private key\n"
    "  --seed FILE            JSON file of zones and organizations (default: built-in)\n"
    "  --api-key KEY          an API key to accept; repeatable (default: "
    "$TIDEWARDEN_SANDBOX_API_KEY\n"
    "                         or \"sandbox-key\")\n"
    "  --jwt-lifetime SECONDS lifetime of issued JWTs (default 300)\n"
    "  --control              serve the control endpoints under /_sandbox/\n"
    "The first line on standard output names the base URL, api_url and token_url.\n";

// Returns 2 so that main can return the call itself. A bad command line thus exits with 2, while
// an unusable seed file or a failed Start exits with 1.
int UsageError(const std::string& message) {
  std::cerr << "tidewarden-sandbox: " << message << "\n" << kUsage;
  return 2;
}

// Succeeds only if the whole text is one decimal number from min to max; *out is written on
// success alone.
bool ParseInt(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover value would make
  // a good number fail.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // For "80a" strtol stops at the 'a', so *end is not the terminator and the text is refused.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  EmulatorOptions options;
  std::vector<std::string> keys;
  std::string cert, key, seed_file;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inline_value = false;
    // Only the first '=' splits, so the value may hold more: "--api-key=a=b" gives the name
    // "--api-key" and the value "a=b".
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (name == "--control") {
      options.control = true;
      continue;
    }
    // Names are checked before a value is fetched, so a mistyped last option is reported as
    // unknown, not as lacking a value.
    static const char* const kWithValue[] = {"--listen", "--port",    "--tls-cert",    "--tls-key",
                                             "--seed",   "--api-key", "--jwt-lifetime"};
    bool known = false;
    for (const char* n : kWithValue) known = known || name == n;
    if (!known) return UsageError("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return UsageError(name + " needs a value");
      // Takes the next argument whatever it looks like, and moves i past it so that it is not read
      // as an option.
      value = args[++i];
    }
    long number = 0;
    if (name == "--listen") {
      options.listen = value;
    } else if (name == "--port") {
      // The range keeps the cast to int below lossless.
      if (!ParseInt(value, 0, 65535, &number)) return UsageError("bad --port " + value);
      options.port = static_cast<int>(number);
    } else if (name == "--tls-cert") {
      cert = value;
    } else if (name == "--tls-key") {
      key = value;
    } else if (name == "--seed") {
      seed_file = value;
    } else if (name == "--api-key") {
      // "--api-key=" gets past the missing-value check with an empty string, so it is caught here.
      if (value.empty()) return UsageError("--api-key must not be empty");
      keys.push_back(value);
    } else if (name == "--jwt-lifetime") {
      // The upper limit is ten years of 365 days, 315360000 seconds, which fits even a 32-bit
      // long.
      if (!ParseInt(value, 0, 10L * 365 * 24 * 3600, &number)) {
        return UsageError("bad --jwt-lifetime " + value);
      }
      options.jwt_lifetime = std::chrono::seconds(number);
    }
  }

  // Checked after the loop because the two options may come in either order. The test is true when
  // exactly one of them is empty.
  if (cert.empty() != key.empty()) return UsageError("--tls-cert and --tls-key go together");
  if (!cert.empty()) options.tls = tidewarden::sandbox::TlsConfig{cert, key};
  // The environment variable counts only when no --api-key was given, and an empty one is treated
  // as unset.
  if (keys.empty()) {
    const char* env = std::getenv("TIDEWARDEN_SANDBOX_API_KEY");
    if (env != nullptr && *env != '\0') keys.push_back(env);
  }
  if (!keys.empty()) options.api_keys = keys;
  if (!seed_file.empty()) {
    std::ifstream in(seed_file, std::ios::binary);
    if (!in) {
      std::cerr << "tidewarden-sandbox: cannot read seed file " << seed_file << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // Done before the emulator starts, so a bad seed ends the program without a port ever being
    // opened. An empty file fails here too, as invalid JSON.
    if (!tidewarden::sandbox::ParseSeed(text.str(), &options.seed, &error)) {
      std::cerr << "tidewarden-sandbox: seed file " << seed_file << ": " << error << "\n";
      return 1;
    }
  }

  // Block the stop signals before any thread starts, so that every thread inherits the mask and
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Emulator emulator(options);
  std::string error;
  if (!emulator.Start(&error)) {
    std::cerr << "tidewarden-sandbox: cannot listen on " << options.listen << ":" << options.port
              << ": " << error << "\n";
    return 1;
  }
  // Printed after Start because with port 0 the real port is not known earlier. std::endl flushes,
  // so a script reading through a pipe gets the line at once.
  std::cout << "tidewarden-sandbox listening on " << emulator.base_url()
            << " api_url=" << emulator.api_url() << " token_url=" << emulator.token_url()
            << std::endl;
  if (keys.empty()) {
    std::cout << "accepted API key: " << tidewarden::sandbox::kDefaultApiKey
              << " (a test key, not a secret)" << std::endl;
  }
  if (options.control) {
    std::cout << "control endpoints under " << emulator.base_url()
              << tidewarden::sandbox::kControlPath << "/" << std::endl;
  }

  int signal_number = 0;
  // A stop signal that arrived during startup is still pending, because it is blocked, and makes
  // this return immediately.
  sigwait(&stop_signals, &signal_number);
  emulator.Stop();
  return 0;
}
