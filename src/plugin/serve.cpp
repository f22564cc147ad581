#include "plugin/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/io.h"
#include "plugin/h2/h2_server.h"
#include "plugin/handshake.h"
#include "plugin/log.h"
#include "plugin/parent_watch.h"
#include "plugin/peer_gate.h"
#include "plugin/peer_owner.h"
#include "plugin/services.h"
#include "plugin/signals.h"
#include "plugin/stdio.h"
#include "plugin/tls.h"

namespace tfplugin::plugin {
namespace {

using namespace std::chrono_literals;

// Time left to calls in progress when a shutdown request arrives; streams end at once.
constexpr auto kShutdownGrace = 200ms;
constexpr auto kReattachTimeout = 2s;
// Time left to serving to end in order once the host is gone, before the process just exits.
constexpr auto kHostGoneGrace = 500ms;

struct RunningServer {
  std::unique_ptr<h2::Server> server;
  std::string listen_address;  // 127.0.0.1:port
};

// Starts a server on the first free loopback port of `range`; plaintext when `tls` is empty.
base::Result<RunningServer> StartServer(const h2::MethodTable& methods,
                                        const std::optional<h2::TlsCredentials>& tls,
                                        PortRange range, const Logger& log) {
  for (int port = range.min; port <= range.max; ++port) {
    if (port != 0 && !base::LoopbackPortLooksFree(port)) continue;
    h2::ServerOptions options;
    options.port = port;
    options.tls = tls;
    // Only the host holds the certificate: a connection dropped for a failure is a stranger,
    // a broken client or a bug, and worth a record in the host's log; one record per interval
    // with a count, so that a stranger's flood cannot flood the log as well.
    options.on_failure = [&log](const h2::FailureReport& report) {
      log.Log(LogLevel::kWarn, "plugin connections dropped",
              {{"count", std::to_string(report.count)}, {"reason", report.reason}});
    };
    // Only the user who runs the plugin (and root) may talk to it, as with the private socket
    // of a Go plugin.
    auto gate = std::make_shared<PeerGate>(FindPeerOwner, ::geteuid(), &log);
    options.admit = [gate](int fd) { return gate->Admit(fd); };
    base::Result<std::unique_ptr<h2::Server>> server = h2::Server::Start(methods, options);
    if (server.ok()) {
      int selected = server.value()->port();
      return RunningServer{std::move(server).value(), "127.0.0.1:" + std::to_string(selected)};
    }
    log.Log(LogLevel::kDebug, "port taken before the server could bind it, trying the next",
            {{"port", std::to_string(port)}, {"error", server.error().message()}});
  }
  return base::Error{"no free port on 127.0.0.1 in " + std::to_string(range.min) + ".." +
                     std::to_string(range.max)};
}

// Everything one run of Serve owns, torn down in reverse order of declaration.
class ServeRun {
 public:
  ServeRun(const ServeOptions& options, int log_fd)
      : options_(options),
        protocol_version_(options.protocol_version == 0 ? 6 : options.protocol_version),
        log_(log_fd, "plugin") {}
  ~ServeRun() {
    StopServer(StopReason::kInterrupt);  // a no-op unless an error path left it running
    parent_.reset();
    stdio_.reset();
    interrupts_.reset();
  }

  // Normal mode: failures are logged and end serving without an error.
  void RunNormal(const ServiceFactory& make_services);
  std::optional<std::string> RunDebug(const ServiceFactory& make_services);

 private:
  const h2::MethodTable& MakeServices(const ServiceFactory& make_services);
  // Takes over SIGINT now; the watcher's thread starts with its Run.
  void InstallInterruptWatcher(InterruptWatcher::Callback callback);
  void StartWatchers(pid_t parent);
  void ServeUntilStopped(const ServiceFactory& make_services, pid_t parent);
  void StopServer(StopReason reason);

  const ServeOptions& options_;
  const int protocol_version_;
  Logger log_;
  StopSignal stop_;
  StdioQueue stdio_queue_;
  HostServices host_services_{&stop_, &stdio_queue_};
  h2::MethodTable methods_;
  std::unique_ptr<InterruptWatcher> interrupts_;
  std::unique_ptr<ParentWatcher> parent_;  // normal mode only
  std::unique_ptr<h2::Server> server_;     // destroyed before the services it serves
  std::unique_ptr<StdioRedirect> stdio_;
};

const h2::MethodTable& ServeRun::MakeServices(const ServiceFactory& make_services) {
  host_services_.AddTo(methods_);
  make_services(methods_);
  return methods_;
}

void ServeRun::InstallInterruptWatcher(InterruptWatcher::Callback callback) {
  auto watcher = InterruptWatcher::Install(std::move(callback));
  if (!watcher.ok()) {
    log_.Log(LogLevel::kWarn, watcher.error().message());
    return;
  }
  interrupts_ = std::move(watcher).value();
}

void ServeRun::StopServer(StopReason reason) {
  stop_.Request(reason);  // releases the idle streams; no-op when a stop was requested already
  stdio_queue_.Close();
  if (server_ == nullptr) return;
  // A grace lets calls in progress finish briefly and then cancels them; without one the
  // server would wait for the host's open streams forever.
  server_->Shutdown(reason == StopReason::kShutdownRequest ? kShutdownGrace : 0ms);
  server_.reset();
  log_.Log(LogLevel::kDebug, "plugin server stopped");
}

void ServeRun::RunNormal(const ServiceFactory& make_services) {
  // The watchers' threads start once the handshake line is out, since the host waits for that
  // line. Until then interrupts (the host's Ctrl-C reaches its whole process group) wait in the
  // watcher's pipe, and the parent is the one taken here, before it could have ended.
  InstallInterruptWatcher([this](int count) {
    log_.Log(LogLevel::kTrace, "plugin received interrupt signal, ignoring",
             {{"count", std::to_string(count)}});
  });
  ServeUntilStopped(make_services, ::getppid());
  parent_.reset();
}

void ServeRun::StartWatchers(pid_t parent) {
  if (interrupts_ != nullptr) interrupts_->Run();
  // Only the host that started this process ever sends the shutdown request; once it is gone
  // nothing else would end the process. (Debug mode has no such host: the user ends it.)
  auto watcher = ParentWatcher::Start(
      parent, [this] { stop_.Request(StopReason::kHostGone); }, kHostGoneGrace);
  if (watcher.ok()) {
    parent_ = std::move(watcher).value();
  } else {
    log_.Log(LogLevel::kWarn, watcher.error().message());
  }
}

void ServeRun::ServeUntilStopped(const ServiceFactory& make_services, pid_t parent) {
  std::optional<h2::TlsCredentials> tls;
  std::string certificate;
  if (std::optional<std::string> client_cert = options_.getenv("PLUGIN_CLIENT_CERT");
      client_cert && !client_cert->empty()) {
    // Parsed once here and handed to the TLS context as it is.
    base::Result<std::vector<std::shared_ptr<X509>>> authorities =
        ParseCertificatesPem(*client_cert);
    if (!authorities.ok()) {
      log_.Log(LogLevel::kError, authorities.error().message());
      return;
    }
    base::Result<ServerIdentity> identity =
        GenerateServerIdentity(std::chrono::system_clock::now());
    if (!identity.ok()) {
      log_.Log(LogLevel::kError, identity.error().message());
      return;
    }
    // The host's one-time certificate is the only one trusted, and every connection must
    // present it: nothing else on this machine may drive the provider over loopback TCP.
    tls.emplace();
    tls->certificate_pem = identity.value().certificate_pem;
    tls->certificate = identity.value().certificate;
    tls->private_key = identity.value().private_key;
    tls->client_ca_pem = *client_cert;
    tls->client_authorities = std::move(authorities).value();
    // The handshake line carries the DER in standard base64 without the "=" padding.
    certificate = base::EncodeBase64(identity.value().certificate_der, /*pad=*/false);
  }

  base::Result<PortRange> range =
      ParsePortRange(options_.getenv("PLUGIN_MIN_PORT"), options_.getenv("PLUGIN_MAX_PORT"));
  if (!range.ok()) {
    log_.Log(LogLevel::kError, range.error().message());
    return;
  }
  base::Result<RunningServer> running =
      StartServer(MakeServices(make_services), tls, range.value(), log_);
  if (!running.ok()) {
    log_.Log(LogLevel::kError, running.error().message());
    return;
  }
  server_ = std::move(running.value().server);
  std::optional<std::string> multiplex = options_.getenv("PLUGIN_MULTIPLEX_GRPC");
  log_.Log(LogLevel::kDebug, "plugin server listening",
           {{"address", running.value().listen_address}, {"network", "tcp"}});
  base::WriteAll(STDOUT_FILENO, HandshakeLine(protocol_version_, running.value().listen_address,
                                              certificate, multiplex && !multiplex->empty()));
  StartWatchers(parent);

  base::Result<std::unique_ptr<StdioRedirect>> redirect = StdioRedirect::Start(&stdio_queue_);
  if (redirect.ok()) {
    stdio_ = std::move(redirect).value();
  } else {
    log_.Log(LogLevel::kWarn, redirect.error().message());
  }
  StopServer(stop_.Wait());
}

std::optional<std::string> ServeRun::RunDebug(const ServiceFactory& make_services) {
  InstallInterruptWatcher([this](int) { stop_.Request(StopReason::kInterrupt); });
  if (interrupts_ != nullptr) interrupts_->Run();

  base::Result<PortRange> range =
      ParsePortRange(options_.getenv("PLUGIN_MIN_PORT"), options_.getenv("PLUGIN_MAX_PORT"));
  const h2::MethodTable& methods = MakeServices(make_services);
  std::promise<std::string> reattach;
  std::future<std::string> reported = reattach.get_future();
  // The server announces itself from its own thread; a server that cannot start never does,
  // and the wait below gives up.
  std::thread starter([&] {
    if (!range.ok()) {
      log_.Log(LogLevel::kError, range.error().message());
      return;
    }
    base::Result<RunningServer> running =
        StartServer(methods, std::nullopt, range.value(), log_);
    if (!running.ok()) {
      log_.Log(LogLevel::kError, running.error().message());
      return;
    }
    server_ = std::move(running.value().server);
    reattach.set_value(running.value().listen_address);
  });
  bool arrived = reported.wait_for(kReattachTimeout) == std::future_status::ready;
  starter.join();
  if (!arrived) return "timeout waiting on reattach configuration";
  std::string listen_address = reported.get();
  if (listen_address.empty()) {
    StopServer(StopReason::kInterrupt);
    return "nil reattach configuration received";
  }

  base::Result<std::string> json = ReattachJson({.provider_address = options_.provider_address,
                                                 .protocol_version = protocol_version_,
                                                 .pid = static_cast<long>(::getpid()),
                                                 .listen_address = listen_address});
  if (!json.ok()) {
    StopServer(StopReason::kInterrupt);
    return json.error().message();
  }
  std::string instructions = ReattachInstructions(json.value());
  std::fwrite(instructions.data(), 1, instructions.size(), stdout);
  std::fflush(stdout);

  StopServer(stop_.Wait());
  return std::nullopt;
}

}  // namespace

rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

std::optional<std::string> ValidateServeOptions(const ServeOptions& options) {
  const std::string& address = options.provider_address;
  if (address.empty()) return "provider address must not be empty";
  size_t parts = 1;
  bool empty_part = address.front() == '/' || address.back() == '/';
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] != '/') continue;
    ++parts;
    if (i + 1 < address.size() && address[i + 1] == '/') empty_part = true;
  }
  if (parts != 3 || empty_part) {
    return "invalid provider address \"" + address + "\": expected hostname/namespace/type";
  }
  if (options.protocol_version != 0 && options.protocol_version != 5 &&
      options.protocol_version != 6) {
    return "unsupported protocol version " + std::to_string(options.protocol_version) +
           ": expected 5 or 6";
  }
  return std::nullopt;
}

std::optional<std::string> Serve(const ServiceFactory& make_services, const ServeOptions& options) {
  if (std::optional<std::string> problem = ValidateServeOptions(options)) return problem;
  if (!options.debug) {
    std::optional<std::string> cookie = options.getenv(kMagicCookieKey);
    if (!cookie || *cookie != kMagicCookieValue) {
      base::WriteAll(STDERR_FILENO, kNotStartedByHostMessage);
      std::exit(1);
    }
  }
  RaiseDescriptorLimit();
  // Log records keep going to the stderr the process started with, even once fd 2 is
  // redirected into the stdio stream.
  int log_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::optional<std::string> result;
  {
    ServeRun run(options, log_fd >= 0 ? log_fd : STDERR_FILENO);
    if (options.debug) {
      result = run.RunDebug(make_services);
    } else {
      run.RunNormal(make_services);
    }
  }
  if (log_fd >= 0) ::close(log_fd);
  return result;
}

}  // namespace tfplugin::plugin
