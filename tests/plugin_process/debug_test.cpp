// Debug mode of the real executable: the reattach instructions, plaintext serving, the end on
// an interrupt, and the time-out when the server cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "base/io.h"
#include "support/plugin_driver.h"
#include "support/terraform_cli.h"

namespace {

using namespace std::chrono_literals;

// Both tests start the provider from this spec; the time-out test adds its own PLUGIN_ port
// variables to the returned copy.
twtest::ProcessSpec DebugSpec() {
  twtest::ProcessSpec procSpec;
  procSpec.argv = {twtest::ProviderBinaryPath(), "-debug"};
  // Started by a developer: none of Terraform's variables.
  procSpec.dropEnvPrefixes = {"TF_", "PLUGIN_"};
  return procSpec;
}

// Splits at each newline and keeps empty lines, but a final newline adds no extra entry: "a\n\n"
// gives "a" and "", and so does not give a third element. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(DebugModeTest, PrintsExactReattachInstructionsAndServesUntilInterrupted) {
  std::string error;
  auto p = twtest::Process::Start(DebugSpec(), &error);
  ASSERT_NE(p, nullptr) << error;
  // The closing quote of the PowerShell line and the blank line after it end the instructions, so
  // waiting for them keeps the parsing and the whole-output comparison below from seeing half the
  // text.
  ASSERT_TRUE(p->WaitForStdout("'\n\n", 10s)) << p->Stdout() << p->Stderr();
  std::optional<twtest::ReattachInfo> info = twtest::ParseReattachInstructions(p->Stdout());
  ASSERT_TRUE(info.has_value()) << p->Stdout();

  EXPECT_EQ(info->keyCount, 1u);
  EXPECT_EQ(info->provider_address, twtest::ProviderSource());
  EXPECT_EQ(info->pid, p->pid());
  EXPECT_EQ(info->address.rfind("127.0.0.1:", 0), 0u);
  // Pid and port change with each run, so the expected text is built from the values just checked.
  // It is compared as a string, which pins key order and spacing as well as content.
  const std::string expectedJson =
      "{\"" + twtest::ProviderSource() +
      "\":{\"Protocol\":\"grpc\",\"ProtocolVersion\":6,\"Pid\":" + std::to_string(p->pid()) +
      ",\"Test\":true,\"Addr\":{\"Network\":\"tcp\",\"String\":\"" + info->address + "\"}}}";
  EXPECT_EQ(info->json, expectedJson);
  EXPECT_EQ(Lines(p->Stdout()),
            (std::vector<std::string>{
                "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS "
                "environment variable with the following:",
                "",
                "\tCommand Prompt:\tset \"TF_REATTACH_PROVIDERS=" + expectedJson + "\"",
                "\tPowerShell:\t$env:TF_REATTACH_PROVIDERS='" + expectedJson + "'",
                "",
            }));

  // Plaintext, as the host attaches without TLS.
  auto stub = tfplugin6::Provider::NewStub(
      grpc::CreateChannel(info->address, grpc::InsecureChannelCredentials()));
  auto context = twtest::CallContext();
  tfplugin6::GetProviderSchema_Request request;
  tfplugin6::GetProviderSchema_Response response;
  grpc::Status status = stub->GetProviderSchema(context.get(), request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();

  ASSERT_TRUE(p->Signal(SIGINT));
  std::optional<twtest::ExitStatus> exit = p->WaitAll(5s);
  ASSERT_TRUE(exit.has_value()) << "still running after an interrupt";
  EXPECT_TRUE(exit->Exited(0)) << exit->Describe();
}

TEST(DebugModeTest, ServerThatCannotStartTimesOutWithTheLogLine) {
  // Must stay in scope until the provider has exited, because it is what keeps the port taken.
  tfplugin::base::LoopbackListener busy;
  ASSERT_GT(busy.port(), 0);
  const std::string port = std::to_string(busy.port());

  twtest::ProcessSpec procSpec = DebugSpec();
  // With minimum and maximum equal, the range holds just the occupied port and the provider has no
  // other to fall back on.
  procSpec.env["PLUGIN_MIN_PORT"] = port;
  procSpec.env["PLUGIN_MAX_PORT"] = port;
  twtest::RunResult r = twtest::Run(procSpec, 30s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(r.status.Exited(1)) << r.status.Describe();
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = Lines(r.err);
  // Guards lines.back() and r.err.back() below, which are undefined on empty containers.
  ASSERT_FALSE(lines.empty());
  // Only the last line has to match, and in full; earlier log output is allowed.
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d timeout waiting on reattach configuration)")))
      << r.err;
  // Checked on the raw text because Lines drops the final newline.
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
