// `terraform apply -parallelism=50` over 500 projects with one token each, against the embedded
// sandbox, through the real CLI, then a plan that refreshes all of them and the destroy. Prints
// for each command the wall time, the token exchanges and connections of every provider process
// Terraform started, and each one's peak resident memory.
//
// Every provider process is started through a wrapper that gives it a slot of its own: an API
// key (so the sandbox's request log tells the processes apart) and a file for /usr/bin/time's
// peak RSS. A measurement, not a test: it fails only when the apply does.
//
//   apply_load [projects] [parallelism]     (defaults 500 and 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/emulator.h"
#include "support/terraform_cli.h"

namespace {

namespace fs = std::filesystem;
namespace sandbox = tidewarden::sandbox;

constexpr int kSlots = 64;  // more provider processes than one apply ever starts
constexpr const char* kTokenPath = "/application/o/token/";

std::string SlotKey(int slot) { return "load-key-" + std::to_string(slot); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `name` in an application/x-www-form-urlencoded body (undecoded).
std::string FormField(const std::string& body, const std::string& name) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return "";
}

// The wrapper Terraform starts instead of the provider: claims the first free slot (mkdir is
// atomic), takes that slot's key and leaves the process's peak RSS in the slot.
std::string Wrapper(const fs::path& slots, const fs::path& provider) {
  return "#!/bin/sh\n"
         "i=1\n"
         "while ! mkdir \"" +
         slots.string() +
         "/$i\" 2>/dev/null; do i=$((i+1)); done\n"
         "export TIDEWARDEN_API_KEY=load-key-$i\n"
         "exec /usr/bin/time -f %M -o \"" +
         slots.string() + "/$i/maxrss_kib\" \"" + provider.string() + "\" \"$@\"\n";
}

std::string Config(const sandbox::Emulator& api, int projects) {
  return "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
         twtest::ProviderSource() +
         "\"\n    }\n  }\n}\n\n"
         "provider \"tidewarden\" {\n  api_url = \"" +
         api.api_url() + "\"\n  token_url = \"" + api.token_url() +
         "\"\n}\n\n"
         "resource \"tidewarden_project\" \"p\" {\n  count = " +
         std::to_string(projects) + "\n  organization_id = \"" + api.AnyOrganizationId() +
         "\"\n  name = \"load-${count.index}\"\n  availability_zone = \"de01-1\"\n}\n\n"
         "resource \"tidewarden_project_token\" \"t\" {\n  count = " +
         std::to_string(projects) + "\n  project_id = tidewarden_project.p[count.index].id\n}\n";
}

struct Slot {
  long maxRssKib = -1;
  size_t exchanges = 0;
  size_t requests = 0;  // API requests, token exchanges left out
  std::set<int> ports;  // one per TCP connection
};

struct Phase {
  std::string what;
  std::vector<std::string> command;
  int exit = 0;
  std::string says;  // the CLI's closing line
};

// Runs one command and prints its figures; false when the command failed or a process fetched
// more than one JWT.
bool RunPhase(const Phase& phase, const twtest::Terraform& tf, sandbox::Emulator& api,
              const fs::path& slots) {
  api.ClearRequests();
  api.server().ResetCounters();
  for (const fs::directory_entry& entry : fs::directory_iterator(slots)) fs::remove_all(entry);
  std::printf("%s: terraform", phase.what.c_str());
  for (const std::string& arg : phase.command) std::printf(" %s", arg.c_str());
  std::printf("\n");
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  twtest::TerraformResult r = tf.Run(phase.command, std::chrono::minutes(30));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool ok = r.exitCode == phase.exit && r.Output().find(phase.says) != std::string::npos;
  if (!ok) {
    const std::string out = r.Output();
    std::fprintf(stderr, "apply_load: %s failed (exit %d%s):\n%s\n", phase.what.c_str(), r.exitCode,
                 r.timedOut ? ", timed out" : "",
                 out.substr(out.size() > 8000 ? out.size() - 8000 : 0).c_str());
  }

  // Requests by slot: token exchanges by the key they present, API calls by their JWT's key.
  std::map<std::string, int> slotOfKey;
  for (int i = 1; i <= kSlots; ++i) slotOfKey[SlotKey(i)] = i;
  std::map<std::string, int> slotOfBearer;
  for (const sandbox::IssuedJwt& jwt : api.auth().Issued()) {
    slotOfBearer["Bearer " + jwt.jwt] = slotOfKey[jwt.api_key];
  }
  std::map<int, Slot> bySlot;
  std::set<int> ports;
  size_t unattributed = 0, requests = 0;
  for (const sandbox::ServerRequest& request : api.requests()) {
    ++requests;
    ports.insert(request.remote_port);
    int slot = 0;
    if (request.path == kTokenPath) {
      slot = slotOfKey[FormField(request.body, "client_secret")];
      if (slot) ++bySlot[slot].exchanges;
    } else if (auto bearer = request.header("Authorization")) {
      slot = slotOfBearer[*bearer];
      if (slot) ++bySlot[slot].requests;
    }
    if (slot) {
      bySlot[slot].ports.insert(request.remote_port);
    } else {
      ++unattributed;
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(slots)) {
    int slot = std::atoi(entry.path().filename().c_str());
    // /usr/bin/time may put a line about the exit status first; the figure is the last line.
    std::string rss = ReadFile(entry.path() / "maxrss_kib");
    while (!rss.empty() && rss.back() == '\n') rss.pop_back();
    size_t lastLine = rss.rfind('\n');
    bySlot[slot].maxRssKib =
        std::atol(rss.substr(lastLine == std::string::npos ? 0 : lastLine + 1).c_str());
  }

  std::printf("  %s in %.1f s (exit %d)\n", ok ? "complete" : "FAILED", seconds, r.exitCode);
  std::printf("  requests: %zu (%zu without a known key or JWT)\n", requests, unattributed);
  std::printf("  connections: %zu seen in the request log, %ld accepted by the sandbox\n",
              ports.size(), api.server().connections_accepted());
  std::printf("  provider processes: %zu\n", bySlot.size());
  size_t worstExchanges = 0;
  long peakRss = 0;
  for (const auto& [slot, s] : bySlot) {
    std::printf(
        "    process %2d: %4zu API requests, %zu token exchange(s), %3zu connections, "
        "peak RSS %.1f MiB\n",
        slot, s.requests, s.exchanges, s.ports.size(), static_cast<double>(s.maxRssKib) / 1024.0);
    worstExchanges = std::max(worstExchanges, s.exchanges);
    peakRss = std::max(peakRss, s.maxRssKib);
  }
  std::printf("  most token exchanges by one process: %zu%s\n", worstExchanges,
              worstExchanges <= 1 ? "" : " (MORE THAN ONE)");
  std::printf("  highest peak RSS of a provider process: %.1f MiB\n",
              static_cast<double>(peakRss) / 1024.0);
  std::fflush(stdout);
  return ok && worstExchanges <= 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int projects = argc > 1 ? std::atoi(argv[1]) : 500;
  const int parallelism = argc > 2 ? std::atoi(argv[2]) : 50;
  if (!std::getenv("TW_BINARY_DIR")) setenv("TW_BINARY_DIR", "build", 1);
  setenv("TW_BINARY_DIR", fs::absolute(std::getenv("TW_BINARY_DIR")).c_str(), 1);
  const fs::path provider =
      fs::path(std::getenv("TW_BINARY_DIR")) / "src" / "terraform-provider-tidewarden";
  if (!twtest::TerraformAvailable() || !fs::exists(provider) || !fs::exists("/usr/bin/time")) {
    std::fprintf(stderr, "apply_load: needs %s, %s and /usr/bin/time\n",
                 twtest::TerraformPath().c_str(), provider.c_str());
    return 1;
  }

  sandbox::EmulatorOptions options;
  options.api_keys.clear();
  for (int i = 1; i <= kSlots; ++i) options.api_keys.push_back(SlotKey(i));
  // The platform serves as many connections as the provider opens; the sandbox's default pool
  // would make the measurement one of the sandbox.
  options.threads = 4 * static_cast<size_t>(parallelism);
  sandbox::Emulator api(options);
  std::string error;
  if (!api.Start(&error)) {
    std::fprintf(stderr, "apply_load: sandbox: %s\n", error.c_str());
    return 1;
  }

  twtest::TempDir dir("tw-apply-load");
  const fs::path slots = dir.path() / "slots";
  fs::create_directories(slots);
  const fs::path wrapper =
      dir.Write("plugin/terraform-provider-tidewarden", Wrapper(slots, provider));
  fs::permissions(wrapper, fs::perms::owner_all);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  std::ofstream(work / "main.tf") << Config(api, projects);

  twtest::Terraform tf(work);
  tf.DevOverride(twtest::ProviderSource(), wrapper.parent_path());
  std::printf("apply_load: %d projects and %d tokens, -parallelism=%d, sandbox on %s\n", projects,
              projects, parallelism, api.base_url().c_str());
  const std::string p = "-parallelism=" + std::to_string(parallelism);
  const std::string n = std::to_string(2 * projects);
  const std::vector<Phase> phases = {
      {"apply",
       {"apply", "-auto-approve", p},
       0,
       "Apply complete! Resources: " + n + " added, 0 changed, 0 destroyed."},
      {"plan (refresh of every resource)", {"plan", "-detailed-exitcode", p}, 0, "No changes."},
      {"destroy",
       {"destroy", "-auto-approve", p},
       0,
       "Destroy complete! Resources: " + n + " destroyed."},
  };
  bool ok = true;
  for (const Phase& phase : phases) {
    ok = RunPhase(phase, tf, api, slots) && ok;
    if (!ok) break;
  }
  return ok ? 0 : 1;
}
