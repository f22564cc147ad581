// Serve end to end with a scripted provider service: this test program starts itself as the
// plugin (TW_TEST_CHILD_PLUGIN in its environment), so the tests can make the provider write to
// stdout/stderr, send and receive large messages, hold calls open across a shutdown, flood its
// side streams and lose its host.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/h2/typed_methods.h"
#include "plugin/log.h"
#include "plugin/serve.h"
#include "support/plugin_driver.h"
#include "tfplugin6.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "TW_TEST_CHILD_PLUGIN";

// ValidateProviderConfig: writes "out:<n>" to stdout and "err:<n>" to stderr (n = size of the
// config's msgpack) and answers with a warning whose detail is n bytes long.
// ReadResource: holds the call until the caller or the server cancels it.
// ImportResourceState: holds the call for two minutes, cancelled or not.
void AddScriptedProvider(tfplugin::plugin::h2::MethodTable& methods) {
  namespace h2 = tfplugin::plugin::h2;
  h2::AddTypedUnary<tfplugin6::ValidateProviderConfig_Request,
                    tfplugin6::ValidateProviderConfig_Response>(
      methods, "/tfplugin6.Provider/ValidateProviderConfig",
      [](h2::ServerCall&, const tfplugin6::ValidateProviderConfig_Request& request,
         tfplugin6::ValidateProviderConfig_Response* response) {
        size_t n = request.config().msgpack().size();
        std::printf("out:%zu\n", n);
        std::fflush(stdout);
        std::cerr << "err:" << n << std::endl;
        tfplugin6::Diagnostic* d = response->add_diagnostics();
        d->set_severity(tfplugin6::Diagnostic::WARNING);
        d->set_summary("size");
        d->set_detail(std::string(n, 'd'));
        return h2::GrpcStatus::Ok();
      });
  h2::AddTypedUnary<tfplugin6::ReadResource_Request, tfplugin6::ReadResource_Response>(
      methods, "/tfplugin6.Provider/ReadResource",
      [](h2::ServerCall& call, const tfplugin6::ReadResource_Request&,
         tfplugin6::ReadResource_Response*) {
        while (!call.IsCancelled()) std::this_thread::sleep_for(10ms);
        return h2::GrpcStatus{h2::StatusCode::kCancelled, "cancelled"};
      });
  h2::AddTypedUnary<tfplugin6::ImportResourceState_Request,
                    tfplugin6::ImportResourceState_Response>(
      methods, "/tfplugin6.Provider/ImportResourceState",
      [](h2::ServerCall&, const tfplugin6::ImportResourceState_Request&,
         tfplugin6::ImportResourceState_Response*) {
        std::this_thread::sleep_for(120s);
        return h2::GrpcStatus::Ok();
      });
}

// Runs before main when this program was started as the plugin; never returns then.
int RunAsChildPluginIfAsked() {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) return 0;
  std::optional<std::string> error = tfplugin::plugin::Serve(
      AddScriptedProvider, {.provider_address = "registry.example.io/test/scripted",
                            .debug = std::string(mode) == "debug"});
  if (error) {
    std::cerr << tfplugin::plugin::FatalLogLine(*error, std::time(nullptr)) << std::flush;
    std::exit(1);
  }
  std::exit(0);
}
[[maybe_unused]] const int kChildPlugin = RunAsChildPluginIfAsked();

std::string SelfPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

std::unique_ptr<twtest::PluginProcess> StartScripted() {
  twtest::PluginStartOptions options;
  options.binary = SelfPath();
  options.env[kChildVariable] = "normal";
  std::string error;
  auto p = twtest::PluginProcess::Start(options, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

tfplugin6::ValidateProviderConfig_Request ConfigOfSize(size_t n) {
  tfplugin6::ValidateProviderConfig_Request request;
  request.mutable_config()->set_msgpack(std::string(n, '\x80'));
  return request;
}

TEST(ServeStdioTest, OutputAfterTheHandshakeArrivesThroughTheStream) {
  auto plugin = StartScripted();
  ASSERT_NE(plugin, nullptr);
  auto streamContext = twtest::CallContext(30s);
  ::plugin::Empty empty;
  auto stream = plugin->stdio().StreamStdio(streamContext.get(), empty);

  auto context = twtest::CallContext();
  tfplugin6::ValidateProviderConfig_Response response;
  ASSERT_TRUE(
      plugin->provider().ValidateProviderConfig(context.get(), ConfigOfSize(7), &response).ok());

  std::string out, err;
  ::plugin::StdioData data;
  while ((out.find("out:7\n") == std::string::npos || err.find("err:7\n") == std::string::npos) &&
         stream->Read(&data)) {
    (data.channel() == ::plugin::StdioData::STDOUT ? out : err) += data.data();
    ASSERT_NE(data.channel(), ::plugin::StdioData::INVALID);
  }
  EXPECT_EQ(out, "out:7\n");
  EXPECT_EQ(err, "err:7\n");

  ASSERT_TRUE(plugin->Shutdown().ok());
  std::optional<twtest::ExitStatus> status = plugin->process().WaitAll(10s);
  ASSERT_TRUE(status && status->Exited(0));
  // The process's own stdout carried the handshake line and nothing else; its own stderr only
  // the server's JSON log records.
  const std::string ownStdout = plugin->process().Stdout();
  EXPECT_EQ(std::count(ownStdout.begin(), ownStdout.end(), '\n'), 1) << ownStdout;
  EXPECT_EQ(ownStdout.find("out:"), std::string::npos);
  EXPECT_EQ(plugin->process().Stderr().find("err:"), std::string::npos);
}

TEST(ServeStdioTest, OutputWithoutAStreamNeverBlocksTheProvider) {
  auto plugin = StartScripted();
  ASSERT_NE(plugin, nullptr);
  // Far more than a pipe holds, with nobody reading the stdio stream.
  for (int i = 0; i < 40; ++i) {
    auto context = twtest::CallContext();
    tfplugin6::ValidateProviderConfig_Response response;
    ASSERT_TRUE(plugin->provider()
                    .ValidateProviderConfig(context.get(), ConfigOfSize(100000), &response)
                    .ok())
        << i;
  }
  ASSERT_TRUE(plugin->Shutdown().ok());
  std::optional<twtest::ExitStatus> status = plugin->process().WaitAll(10s);
  ASSERT_TRUE(status && status->Exited(0));
}

TEST(ServeLimitsTest, MessagesBeyondFourMebibytesPassBothWays) {
  auto plugin = StartScripted();
  ASSERT_NE(plugin, nullptr);
  constexpr size_t kBig = 12 * 1024 * 1024;
  auto context = twtest::CallContext(60s);
  tfplugin6::ValidateProviderConfig_Response response;
  grpc::Status status =
      plugin->provider().ValidateProviderConfig(context.get(), ConfigOfSize(kBig), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.diagnostics_size(), 1);
  EXPECT_EQ(response.diagnostics(0).detail().size(), kBig);
  ASSERT_TRUE(plugin->Shutdown().ok());
}

TEST(ServeShutdownTest, EndsPromptlyDespiteOpenStreamsAndCallsInProgress) {
  auto plugin = StartScripted();
  ASSERT_NE(plugin, nullptr);
  // What Terraform holds open: the stdio stream and the broker stream; plus a call in progress.
  auto stdioContext = twtest::CallContext(60s);
  ::plugin::Empty empty;
  auto stdio = plugin->stdio().StreamStdio(stdioContext.get(), empty);
  auto brokerStub = ::plugin::GRPCBroker::NewStub(plugin->Dial());
  auto brokerContext = twtest::CallContext(60s);
  auto broker = brokerStub->StartStream(brokerContext.get());
  std::atomic<bool> readReturned{false};
  grpc::Status readStatus;
  plugin->provider();  // the stub is made lazily: make it before another thread uses it
  std::thread reader([&] {
    auto context = twtest::CallContext(60s);
    tfplugin6::ReadResource_Request request;
    tfplugin6::ReadResource_Response response;
    readStatus = plugin->provider().ReadResource(context.get(), request, &response);
    readReturned = true;
  });
  // The health check proves the server is up and the streams had time to open.
  int serving = 0;
  ASSERT_TRUE(twtest::CheckHealth(plugin->Dial(), "plugin", &serving).ok());

  auto start = std::chrono::steady_clock::now();
  grpc::Status shutdown = plugin->Shutdown();
  EXPECT_TRUE(shutdown.ok()) << shutdown.error_message();
  // Terraform waits 2 s before killing; a second is the generous bound for "promptly".
  std::optional<twtest::ExitStatus> status = plugin->process().Wait(1s);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("shutdown_to_exit_ms", std::to_string(elapsed.count()));
  ASSERT_TRUE(status.has_value()) << "still running a second after Shutdown";
  EXPECT_TRUE(status->Exited(0)) << status->Describe();
  reader.join();
  EXPECT_TRUE(readReturned);
  EXPECT_FALSE(readStatus.ok());
}

TEST(ServeShutdownTest, DebugModeEndsOnShutdownRequestToo) {
  twtest::ProcessSpec procSpec;
  procSpec.argv = {SelfPath()};
  procSpec.dropEnvPrefixes = {"TF_", "PLUGIN_"};
  procSpec.env[kChildVariable] = "debug";
  std::string error;
  auto p = twtest::Process::Start(procSpec, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_TRUE(p->WaitForStdout("PowerShell:", 10s)) << p->Stderr();
  std::optional<twtest::ReattachInfo> info = twtest::ParseReattachInstructions(p->Stdout());
  ASSERT_TRUE(info.has_value()) << p->Stdout();
  EXPECT_EQ(info->provider_address, "registry.example.io/test/scripted");
  auto channel = grpc::CreateChannel(info->address, grpc::InsecureChannelCredentials());
  auto controller = ::plugin::GRPCController::NewStub(channel);
  auto context = twtest::CallContext();
  ::plugin::Empty request, response;
  ASSERT_TRUE(controller->Shutdown(context.get(), request, &response).ok());
  std::optional<twtest::ExitStatus> status = p->WaitAll(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited(0)) << status->Describe();
}

size_t ThreadCount(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(ServeStreamsTest, ExtraSideStreamsAreRefusedAtOnceWithoutAThreadEach) {
  auto plugin = StartScripted();
  ASSERT_NE(plugin, nullptr);
  const pid_t pid = plugin->process().pid();
  // One connection, as Terraform's: its stdio and broker streams first.
  auto channel = plugin->Dial();
  auto stdioStub = ::plugin::GRPCStdio::NewStub(channel);
  auto brokerStub = ::plugin::GRPCBroker::NewStub(channel);
  ::plugin::Empty empty;
  auto stdioContext = twtest::CallContext(60s);
  auto stdio = stdioStub->StreamStdio(stdioContext.get(), empty);
  auto brokerContext = twtest::CallContext(60s);
  auto broker = brokerStub->StartStream(brokerContext.get());
  int serving = 0;
  ASSERT_TRUE(twtest::CheckHealth(channel, "plugin", &serving).ok());
  const size_t before = ThreadCount(pid);

  constexpr int kFlood = 300;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<::plugin::StdioData>>> stdios;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>>>
      brokers;
  for (int i = 0; i < kFlood; ++i) {
    contexts.push_back(twtest::CallContext(20s));
    stdios.push_back(stdioStub->StreamStdio(contexts.back().get(), empty));
    contexts.push_back(twtest::CallContext(20s));
    brokers.push_back(brokerStub->StartStream(contexts.back().get()));
  }
  for (auto& s : stdios) {
    grpc::Status status = s->Finish();
    ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_EQ(status.error_message(), "this connection already holds its stdio stream");
  }
  for (auto& b : brokers) {
    b->WritesDone();
    grpc::Status status = b->Finish();
    ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_EQ(status.error_message(), "this connection already holds its broker stream");
  }
  // Threads of refused calls go back to the pool or end; none is held by a refused stream.
  // Without the cap this would stay about 2 * kFlood above `before` for a minute.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t after = ThreadCount(pid);
  while (after > before + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    after = ThreadCount(pid);
  }
  RecordProperty("threads_before", std::to_string(before));
  RecordProperty("threads_after_flood", std::to_string(after));
  EXPECT_LE(after, before + 8) << "threads before: " << before;

  // The first streams still serve: output reaches the stdio stream, and both end normally.
  auto context = twtest::CallContext();
  tfplugin6::ValidateProviderConfig_Response response;
  ASSERT_TRUE(
      plugin->provider().ValidateProviderConfig(context.get(), ConfigOfSize(7), &response).ok());
  std::string out;
  ::plugin::StdioData data;
  while (out.find("out:7\n") == std::string::npos && stdio->Read(&data)) {
    if (data.channel() == ::plugin::StdioData::STDOUT) out += data.data();
  }
  EXPECT_EQ(out, "out:7\n");
  ASSERT_TRUE(plugin->Shutdown().ok());
  while (stdio->Read(&data)) {  // the stream's status comes after its last message
  }
  grpc::Status stdioStatus = stdio->Finish();
  EXPECT_TRUE(stdioStatus.ok()) << stdioStatus.error_code() << ": " << stdioStatus.error_message();
  broker->WritesDone();
  grpc::Status brokerStatus = broker->Finish();
  EXPECT_TRUE(brokerStatus.ok()) << brokerStatus.error_code() << ": "
                                 << brokerStatus.error_message();
}

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the process behind `pidfd` has ended, waiting up to `timeout`.
bool EndsWithin(int pidfd, std::chrono::milliseconds timeout) {
  pollfd fd{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

TEST(ServeParentTest, TheProviderEndsSoonAfterItsHostIsKilled) {
  const struct {
    const char* what;
    bool realProvider;  // the provider executable instead of the scripted plugin
    const char* mode;
    bool callInProgress;  // one that ignores cancellation
    bool ends;
  } cases[] = {
      {"the provider executable", true, "normal", false, true},
      {"serving idle", false, "normal", false, true},
      {"with a call that will not stop", false, "normal", true, true},
      {"debug mode: the user ends it", false, "debug", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host: a shell that starts the plugin as Terraform would and reports its pid.
    twtest::ProcessSpec procSpec;
    procSpec.argv = {"/bin/sh", "-c", "\"$0\" & echo $!; wait",
                     c.realProvider ? twtest::ProviderBinaryPath() : SelfPath()};
    procSpec.dropEnvPrefixes = {"TF_", "PLUGIN_"};
    procSpec.env[kChildVariable] = c.mode;
    procSpec.env["TF_PLUGIN_MAGIC_COOKIE"] = twtest::kMagicCookie;
    procSpec.env["PLUGIN_PROTOCOL_VERSIONS"] = "6,5";
    std::string error;
    auto host = twtest::Process::Start(procSpec, &error);
    ASSERT_NE(host, nullptr) << error;
    std::optional<std::string> pidLine = host->ReadStdoutLine(10s);
    ASSERT_TRUE(pidLine.has_value()) << host->Stderr();
    const pid_t pid = static_cast<pid_t>(std::stol(*pidLine));
    std::string address;
    if (std::string(c.mode) == "debug") {
      ASSERT_TRUE(host->WaitForStdout("PowerShell:", 10s)) << host->Stderr();
      std::optional<twtest::ReattachInfo> info =
          twtest::ParseReattachInstructions(host->Stdout().substr(pidLine->size() + 1));
      ASSERT_TRUE(info.has_value()) << host->Stdout();
      address = info->address;
    } else {
      std::optional<std::string> line = host->ReadStdoutLine(10s);
      ASSERT_TRUE(line.has_value()) << host->Stderr();
      std::optional<twtest::Handshake> handshake = twtest::Handshake::Parse(*line);
      ASSERT_TRUE(handshake.has_value()) << *line;
      address = handshake->address;
    }
    const int pidfd = OpenPidfd(pid);
    ASSERT_GE(pidfd, 0) << std::strerror(errno);

    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    auto provider = tfplugin6::Provider::NewStub(channel);
    std::thread call;
    if (c.callInProgress) {
      call = std::thread([&provider] {
        auto context = twtest::CallContext(180s);
        tfplugin6::ImportResourceState_Request request;
        tfplugin6::ImportResourceState_Response response;
        provider->ImportResourceState(context.get(), request, &response);
      });
    }
    int serving = 0;
    ASSERT_TRUE(twtest::CheckHealth(channel, "plugin", &serving).ok());

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->Signal(SIGKILL));
    const bool ended = EndsWithin(pidfd, c.ends ? 10s : 1500ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);
    if (c.ends) {
      EXPECT_TRUE(ended) << "still running 10 s after its host was killed";
      std::printf("%s: ended %lld ms after its host\n", c.what,
                  static_cast<long long>(took.count()));
    } else {
      EXPECT_FALSE(ended) << "debug mode ended with its parent";
      ::kill(pid, SIGINT);  // how its user ends it
      EXPECT_TRUE(EndsWithin(pidfd, 10s));
    }
    ::kill(pid, SIGKILL);  // whatever happened above, leave nothing behind
    ::close(pidfd);
    if (call.joinable()) call.join();
  }
}

}  // namespace
