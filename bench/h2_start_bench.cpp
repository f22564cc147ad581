// Start cost of the plugin server on the nghttp2 transport beside the same server on gRPC C++:
// time from spawning to the handshake line, threads, VmHWM and shared objects mapped at that
// moment, then after a first call and after a 12 MiB echo. Each probe process makes its own
// identity and serves mutual TLS with a Terraform-like client certificate (--plaintext: h2c).
// Starts alternate between the two probes; medians are printed.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "plugin.grpc.pb.h"
#include "support/plugin_driver.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One snapshot of a process. A field stays 0 when its line is absent or /proc can no longer be
// read. VmHWM is the peak resident size, so later snapshots of one process include its earlier
// peaks, while VmRSS may fall again.
struct ProcStatus {
  long threads = 0, hwmKiB = 0, rssKiB = 0, sharedObjects = 0;
};

ProcStatus ReadProc(pid_t pid) {
  ProcStatus s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> objects;
  while (std::getline(maps, line)) {
    // A library is mapped in several segments with one line each. Cutting the line at its first
    // slash leaves just the path, so the set counts the library once; entries without a path, such
    // as [heap], drop out.
    size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      objects.insert(line.substr(slash));
    }
  }
  s.sharedObjects = static_cast<long>(objects.size());
  return s;
}

// The figures of one start of one probe. The three snapshots are taken in the order listed, from
// the same process.
struct Sample {
  double startMs = 0, firstCallMs = 0;
  ProcStatus atListen, afterCall, afterLarge;
};

// Calls the echo method by its path with raw byte buffers, so no generated stub or message type is
// needed and both probes can answer it. Only the length of the reply is compared, not its bytes.
grpc::Status Echo(const std::shared_ptr<grpc::Channel>& channel, const std::string& request) {
  grpc::internal::RpcMethod rpc("/bench.Echo/Echo", grpc::internal::RpcMethod::NORMAL_RPC, channel);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1), out;
  auto context = twtest::CallContext(30s);
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), rpc, context.get(), in, &out);
  if (status.ok() && out.Length() != request.size()) return {grpc::INTERNAL, "short echo"};
  return status;
}

// Takes one probe through its whole life: spawn, handshake line, small echo, large echo, Shutdown,
// exit. The snapshots sit between these steps, so moving a step changes what the figures mean.
// Returns false after printing the reason; the sample is then only partly filled.
bool RunOnce(const std::string& binary, const twtest::Identity* identity, Sample* sample) {
  twtest::ProcessSpec command;
  command.argv = {binary};
  if (identity != nullptr) {
    command.env["PLUGIN_CLIENT_CERT"] = identity->certificate_pem;
  } else {
    // The probes turn TLS on whenever this variable exists, whatever it holds, so the plaintext
    // run gives it no value at all instead of an empty one.
    command.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
  }
  std::string error;
  auto start = Clock::now();
  auto process = twtest::Process::Start(command, &error);
  if (!process) return std::fprintf(stderr, "%s: %s\n", binary.c_str(), error.c_str()), false;
  std::optional<std::string> line = process->ReadStdoutLine(10s);
  sample->startMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::optional<twtest::Handshake> handshake;
  if (line) handshake = twtest::Handshake::Parse(*line);
  if (!handshake) {
    std::fprintf(stderr, "%s: no handshake line: %s\n", binary.c_str(), process->Stderr().c_str());
    return false;
  }
  // Taken before the channel exists, so no cost of a connection is in it.
  sample->atListen = ReadProc(process->pid());

  grpc::ChannelArguments args;
  // -1 lifts the limit. By default a gRPC client refuses to receive more than 4 MiB, which the 12
  // MiB echo would exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  std::shared_ptr<grpc::Channel> channel;
  if (identity != nullptr) {
    grpc::SslCredentialsOptions tls;
    // The probe makes a new certificate at each start and sends it as base64 DER in the handshake
    // line. gRPC wants PEM roots, so it is converted and becomes the one root this channel trusts.
    auto der = tfplugin::base::DecodeBase64(handshake->certificate);
    tls.pem_root_certs = der ? twtest::DerToPem(*der) : "";
    tls.pem_cert_chain = identity->certificate_pem;
    tls.pem_private_key = identity->private_key_pem;
    // The channel dials the address from the handshake line, but the certificate is checked
    // against this name.
    args.SetSslTargetNameOverride("localhost");
    channel = grpc::CreateCustomChannel(handshake->address, grpc::SslCredentials(tls), args);
  } else {
    channel =
        grpc::CreateCustomChannel(handshake->address, grpc::InsecureChannelCredentials(), args);
  }
  // gRPC connects lazily, so the first echo also pays for the TCP connection and, with an
  // identity, the TLS handshake.
  auto callStart = Clock::now();
  grpc::Status status = Echo(channel, std::string(1024, 'a'));
  sample->firstCallMs = std::chrono::duration<double, std::milli>(Clock::now() - callStart).count();
  if (!status.ok())
    return std::fprintf(stderr, "echo: %s\n", status.error_message().c_str()), false;
  sample->afterCall = ReadProc(process->pid());
  status = Echo(channel, std::string(12 * 1024 * 1024, 'b'));
  if (!status.ok())
    return std::fprintf(stderr, "12 MiB: %s\n", status.error_message().c_str()), false;
  sample->afterLarge = ReadProc(process->pid());

  ::plugin::Empty empty;
  auto context = twtest::CallContext(5s);
  status = ::plugin::GRPCController::NewStub(channel)->Shutdown(context.get(), empty, &empty);
  // A probe counts as good only if it answers Shutdown and then exits with status 0 within five
  // seconds, so one that hangs or crashes on the way out fails the run.
  auto exit = process->WaitAll(5s);
  if (!status.ok() || !exit || !exit->Exited(0)) {
    std::fprintf(stderr, "%s: shutdown failed: %s, %s\n%s", binary.c_str(),
                 status.error_message().c_str(), exit ? exit->Describe().c_str() : "running",
                 process->Stderr().c_str());
    return false;
  }
  return true;
}

// Sorts a copy of one figure from all samples. An odd count gives the middle value, an even one
// the mean of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. Needs at least one
// sample.
template <typename F>
double Median(const std::vector<Sample>& samples, F field) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(static_cast<double>(field(s)));
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool plaintext = false;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plaintext") == 0) plaintext = true;
    // ++i consumes the number, so it is not looked at as an option itself. A --runs with nothing
    // after it is ignored and the default stays.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  const char* dir = std::getenv("TW_BINARY_DIR");
  std::string benchDir = std::string(dir ? dir : "build") + "/bench/";
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"nghttp2", benchDir + "h2_probe"}, {"grpc++", benchDir + "grpc_probe"}};
  twtest::Identity identity = twtest::MakeClientIdentity();
  std::map<std::string, std::vector<Sample>> samples;
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < probes.size(); ++p) {
      // With i = 0 the order is nghttp2, grpc++; with i = 1 it is reversed. What one start leaves
      // warm for the next thus does not favour the same probe each time.
      const auto& [name, binary] = probes[(i + p) % probes.size()];  // alternate who goes first
      Sample sample;
      // One failed start ends the benchmark before any table is printed, so medians never rest on
      // an incomplete set.
      if (!RunOnce(binary, plaintext ? nullptr : &identity, &sample)) return 1;
      samples[name].push_back(sample);
    }
  }
  std::printf("h2_start_bench: %d starts each, %s, medians\n", runs,
              plaintext ? "plaintext h2c" : "mutual TLS");
  std::printf("%-44s %12s %12s\n", "", "nghttp2", "grpc++");
  // Prints one line of the table. Each row takes its own median, so the figures in a column need
  // not come from the same start. The probe names are spelled as in probes, because they are the
  // keys of samples, and follow the order of the header.
  auto row = [&](const char* label, auto field, const char* format) {
    std::printf("%-44s", label);
    for (const char* name : {"nghttp2", "grpc++"}) {
      char cell[32];
      std::snprintf(cell, sizeof cell, format, Median(samples[name], field));
      std::printf(" %12s", cell);
    }
    std::printf("\n");
  };
  row(
      "start -> handshake line (ms)", [](const Sample& s) { return s.startMs; }, "%.1f");
  row(
      "threads at the handshake", [](const Sample& s) { return s.atListen.threads; }, "%.0f");
  // /proc reports KiB; dividing by 1024.0 keeps the fraction, so 5632 prints as 5.5.
  row(
      "VmHWM at the handshake (MiB)", [](const Sample& s) { return s.atListen.hwmKiB / 1024.0; },
      "%.1f");
  row(
      "shared objects mapped", [](const Sample& s) { return s.atListen.sharedObjects; }, "%.0f");
  row(
      "first call, connect included (ms)", [](const Sample& s) { return s.firstCallMs; }, "%.1f");
  row(
      "threads after the first call", [](const Sample& s) { return s.afterCall.threads; }, "%.0f");
  row(
      "VmHWM after the first call (MiB)",
      [](const Sample& s) { return s.afterCall.hwmKiB / 1024.0; }, "%.1f");
  row(
      "VmHWM after a 12 MiB echo (MiB)",
      [](const Sample& s) { return s.afterLarge.hwmKiB / 1024.0; }, "%.1f");
  for (const auto& [name, binary] : probes) {
    // Zeroed first, so a stat that fails prints 0.0 MiB.
    struct stat info {};
    stat(binary.c_str(), &info);
    std::printf("%s: %s, %.1f MiB\n", name.c_str(), binary.c_str(),
                static_cast<double>(info.st_size) / (1024.0 * 1024.0));
  }
  return 0;
}
