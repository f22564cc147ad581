// Serve end to end with a scripted provider service: this test program starts itself as the
// plugin (TW_TEST_CHILD_PLUGIN in its environment), so the tests can make the provider write to
// stdout/stderr, send and receive large messages, and hold calls open across a shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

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
class ScriptedProvider final : public tfplugin6::Provider::Service {
 public:
  grpc::Status ValidateProviderConfig(
      grpc::ServerContext*, const tfplugin6::ValidateProviderConfig_Request* request,
      tfplugin6::ValidateProviderConfig_Response* response) override {
    size_t n = request->config().msgpack().size();
    std::printf("out:%zu\n", n);
    std::fflush(stdout);
    std::cerr << "err:" << n << std::endl;
    tfplugin6::Diagnostic* d = response->add_diagnostics();
    d->set_severity(tfplugin6::Diagnostic::WARNING);
    d->set_summary("size");
    d->set_detail(std::string(n, 'd'));
    return grpc::Status::OK;
  }

  grpc::Status ReadResource(grpc::ServerContext* context, const tfplugin6::ReadResource_Request*,
                            tfplugin6::ReadResource_Response*) override {
    while (!context->IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status::CANCELLED;
  }
};

// Runs before main when this program was started as the plugin; never returns then.
int RunAsChildPluginIfAsked() {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) return 0;
  std::optional<std::string> error = tfplugin::plugin::Serve(
      [] {
        std::vector<std::unique_ptr<grpc::Service>> services;
        services.push_back(std::make_unique<ScriptedProvider>());
        return services;
      },
      {.providerAddress = "registry.example.io/test/scripted",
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
  EXPECT_EQ(info->providerAddress, "registry.example.io/test/scripted");
  auto channel = grpc::CreateChannel(info->address, grpc::InsecureChannelCredentials());
  auto controller = ::plugin::GRPCController::NewStub(channel);
  auto context = twtest::CallContext();
  ::plugin::Empty request, response;
  ASSERT_TRUE(controller->Shutdown(context.get(), request, &response).ok());
  std::optional<twtest::ExitStatus> status = p->WaitAll(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited(0)) << status->Describe();
}

}  // namespace
