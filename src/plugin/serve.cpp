#include "plugin/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "plugin/handshake.h"
#include "plugin/log.h"
#include "plugin/parent_watch.h"
#include "plugin/services.h"
#include "plugin/signals.h"
#include "plugin/stdio.h"
#include "plugin/tls.h"

namespace tfplugin::plugin {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxMessageBytes = 256 * 1024 * 1024;
// Time left to calls in progress when a shutdown request arrives; streams end at once.
constexpr auto kShutdownGrace = 200ms;
constexpr auto kReattachTimeout = 2s;
// Time left to serving to end in order once the host is gone, before the process just exits.
constexpr auto kHostGoneGrace = 500ms;

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A cheap look before building a whole server on a port. gRPC binds with SO_REUSEADDR, so the
// probe does too; a port another process listens on still fails here.
bool PortLooksFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // let gRPC find out
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

struct RunningServer {
  std::unique_ptr<grpc::Server> server;
  std::string listenAddress;  // 127.0.0.1:port
};

// Starts a server on the first free loopback port of `range`.
Result<RunningServer> StartServer(const std::vector<grpc::Service*>& services,
                                  const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                  PortRange range, const Logger& log) {
  grpc::EnableDefaultHealthCheckService(true);
  for (int port = range.min; port <= range.max; ++port) {
    if (port != 0 && !PortLooksFree(port)) continue;
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &selected);
    for (grpc::Service* service : services) builder.RegisterService(service);
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    // With port reuse two plugin processes could share one port and split its connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server != nullptr && selected > 0) {
      if (grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService()) {
        health->SetServingStatus("plugin", true);
      }
      return RunningServer{std::move(server), "127.0.0.1:" + std::to_string(selected)};
    }
    if (server != nullptr) server->Shutdown();
    log.Log(LogLevel::kDebug, "port taken before the server could bind it, trying the next",
            {{"port", std::to_string(port)}});
  }
  return Error{"no free port on 127.0.0.1 in " + std::to_string(range.min) + ".." +
               std::to_string(range.max)};
}

// Everything one run of Serve owns, torn down in reverse order of declaration.
class ServeRun {
 public:
  ServeRun(const ServeOptions& options, int logFd)
      : options_(options),
        protocolVersion_(options.protocolVersion == 0 ? 6 : options.protocolVersion),
        log_(logFd, "plugin") {
    RouteGrpcLog(&log_);
  }
  ~ServeRun() {
    StopServer(StopReason::kInterrupt);  // a no-op unless an error path left it running
    parent_.reset();
    stdio_.reset();
    interrupts_.reset();
    RouteGrpcLog(nullptr);
  }

  // Normal mode: failures are logged and end serving without an error.
  void RunNormal(const ServiceFactory& makeServices);
  std::optional<std::string> RunDebug(const ServiceFactory& makeServices);

 private:
  std::vector<grpc::Service*> MakeServices(const ServiceFactory& makeServices);
  void StartInterruptWatcher(InterruptWatcher::Callback callback);
  void StopServer(StopReason reason);

  const ServeOptions& options_;
  const int protocolVersion_;
  Logger log_;
  StopSignal stop_;
  StdioQueue stdioQueue_;
  ControllerService controller_{&stop_};
  StdioService stdioService_{&stdioQueue_};
  BrokerService broker_{&stop_};
  std::vector<std::unique_ptr<grpc::Service>> providerServices_;
  std::unique_ptr<InterruptWatcher> interrupts_;
  std::unique_ptr<ParentWatcher> parent_;  // normal mode only
  std::unique_ptr<grpc::Server> server_;   // destroyed before the services it serves
  std::unique_ptr<StdioRedirect> stdio_;
};

std::vector<grpc::Service*> ServeRun::MakeServices(const ServiceFactory& makeServices) {
  providerServices_ = makeServices();
  std::vector<grpc::Service*> services = {&controller_, &stdioService_, &broker_};
  for (const auto& service : providerServices_) services.push_back(service.get());
  return services;
}

void ServeRun::StartInterruptWatcher(InterruptWatcher::Callback callback) {
  auto watcher = InterruptWatcher::Start(std::move(callback));
  if (!watcher.ok()) {
    log_.Log(LogLevel::kWarn, watcher.error());
    return;
  }
  interrupts_ = std::move(watcher).value();
}

void ServeRun::StopServer(StopReason reason) {
  stop_.Request(reason);  // releases the idle streams; no-op when a stop was requested already
  stdioQueue_.Close();
  if (server_ == nullptr) return;
  // A deadline lets calls in progress finish briefly and then cancels them; without one the
  // server would wait for the host's open streams forever.
  auto deadline = std::chrono::system_clock::now();
  if (reason == StopReason::kShutdownRequest) deadline += kShutdownGrace;
  server_->Shutdown(deadline);
  server_->Wait();
  server_.reset();
  log_.Log(LogLevel::kDebug, "plugin server stopped");
}

void ServeRun::RunNormal(const ServiceFactory& makeServices) {
  StartInterruptWatcher([this](int count) {
    log_.Log(LogLevel::kTrace, "plugin received interrupt signal, ignoring",
             {{"count", std::to_string(count)}});
  });
  // Only the host that started this process ever sends the shutdown request; once it is gone
  // nothing else would end the process. (Debug mode has no such host: the user ends it.)
  auto watcher =
      ParentWatcher::Start([this] { stop_.Request(StopReason::kHostGone); }, kHostGoneGrace);
  if (watcher.ok()) {
    parent_ = std::move(watcher).value();
  } else {
    log_.Log(LogLevel::kWarn, watcher.error());
  }

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string certificate;
  if (std::optional<std::string> clientCert = Env("PLUGIN_CLIENT_CERT");
      clientCert && !clientCert->empty()) {
    if (std::string problem = CheckCertificatePem(*clientCert); !problem.empty()) {
      log_.Log(LogLevel::kError, problem);
      return;
    }
    Result<ServerIdentity> identity = GenerateServerIdentity(std::chrono::system_clock::now());
    if (!identity.ok()) {
      log_.Log(LogLevel::kError, identity.error());
      return;
    }
    // The host's one-time certificate is the only one trusted, and every connection must
    // present it: nothing else on this machine may drive the provider over loopback TCP.
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = *clientCert;
    tls.pem_key_cert_pairs.push_back(
        {identity.value().privateKeyPem, identity.value().certificatePem});
    credentials = grpc::SslServerCredentials(tls);
    certificate = Base64NoPadding(identity.value().certificateDer);
  }

  Result<PortRange> range = ParsePortRange(Env("PLUGIN_MIN_PORT"), Env("PLUGIN_MAX_PORT"));
  if (!range.ok()) {
    log_.Log(LogLevel::kError, range.error());
    return;
  }
  Result<RunningServer> running =
      StartServer(MakeServices(makeServices), credentials, range.value(), log_);
  if (!running.ok()) {
    log_.Log(LogLevel::kError, running.error());
    return;
  }
  server_ = std::move(running.value().server);
  std::optional<std::string> multiplex = Env("PLUGIN_MULTIPLEX_GRPC");
  log_.Log(LogLevel::kDebug, "plugin server listening",
           {{"address", running.value().listenAddress}, {"network", "tcp"}});
  WriteAll(STDOUT_FILENO, HandshakeLine(protocolVersion_, running.value().listenAddress,
                                        certificate, multiplex && !multiplex->empty()));

  Result<std::unique_ptr<StdioRedirect>> redirect = StdioRedirect::Start(&stdioQueue_);
  if (redirect.ok()) {
    stdio_ = std::move(redirect).value();
  } else {
    log_.Log(LogLevel::kWarn, redirect.error());
  }
  StopServer(stop_.Wait());
  parent_.reset();
}

std::optional<std::string> ServeRun::RunDebug(const ServiceFactory& makeServices) {
  StartInterruptWatcher([this](int) { stop_.Request(StopReason::kInterrupt); });

  Result<PortRange> range = ParsePortRange(Env("PLUGIN_MIN_PORT"), Env("PLUGIN_MAX_PORT"));
  std::vector<grpc::Service*> services = MakeServices(makeServices);
  std::promise<std::string> reattach;
  std::future<std::string> reported = reattach.get_future();
  // The server announces itself from its own thread; a server that cannot start never does,
  // and the wait below gives up.
  std::thread starter([&] {
    if (!range.ok()) {
      log_.Log(LogLevel::kError, range.error());
      return;
    }
    Result<RunningServer> running =
        StartServer(services, grpc::InsecureServerCredentials(), range.value(), log_);
    if (!running.ok()) {
      log_.Log(LogLevel::kError, running.error());
      return;
    }
    server_ = std::move(running.value().server);
    reattach.set_value(running.value().listenAddress);
  });
  bool arrived = reported.wait_for(kReattachTimeout) == std::future_status::ready;
  starter.join();
  if (!arrived) return "timeout waiting on reattach configuration";
  std::string listenAddress = reported.get();
  if (listenAddress.empty()) {
    StopServer(StopReason::kInterrupt);
    return "nil reattach configuration received";
  }

  Result<std::string> json = ReattachJson({.providerAddress = options_.providerAddress,
                                           .protocolVersion = protocolVersion_,
                                           .pid = static_cast<long>(::getpid()),
                                           .listenAddress = listenAddress});
  if (!json.ok()) {
    StopServer(StopReason::kInterrupt);
    return json.error();
  }
  std::string instructions = ReattachInstructions(json.value());
  std::fwrite(instructions.data(), 1, instructions.size(), stdout);
  std::fflush(stdout);

  StopServer(stop_.Wait());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ValidateServeOptions(const ServeOptions& options) {
  const std::string& address = options.providerAddress;
  if (address.empty()) return "provider address must not be empty";
  size_t parts = 1;
  bool emptyPart = address.front() == '/' || address.back() == '/';
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '/') continue;
    ++parts;
    if (i + 1 < address.size() && address[i + 1] == '/') emptyPart = true;
  }
  if (parts != 3 || emptyPart) {
    return "invalid provider address \"" + address + "\": expected hostname/namespace/type";
  }
  if (options.protocolVersion != 0 && options.protocolVersion != 5 &&
      options.protocolVersion != 6) {
    return "unsupported protocol version " + std::to_string(options.protocolVersion) +
           ": expected 5 or 6";
  }
  return std::nullopt;
}

std::optional<std::string> Serve(const ServiceFactory& makeServices, const ServeOptions& options) {
  if (std::optional<std::string> problem = ValidateServeOptions(options)) return problem;
  if (!options.debug) {
    std::optional<std::string> cookie = Env(kMagicCookieKey);
    if (!cookie || *cookie != kMagicCookieValue) {
      WriteAll(STDERR_FILENO, kNotStartedByHostMessage);
      std::exit(1);
    }
  }
  // Log records keep going to the stderr the process started with, even once fd 2 is
  // redirected into the stdio stream.
  int logFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::optional<std::string> result;
  {
    ServeRun run(options, logFd >= 0 ? logFd : STDERR_FILENO);
    if (options.debug) {
      result = run.RunDebug(makeServices);
    } else {
      run.RunNormal(makeServices);
    }
  }
  if (logFd >= 0) ::close(logFd);
  return result;
}

}  // namespace tfplugin::plugin
