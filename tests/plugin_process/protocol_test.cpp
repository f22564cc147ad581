// The real executable started exactly as Terraform starts it: the handshake line, the
// certificate it announces, who may connect, the port range, interrupts and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/io.h"
#include "support/plugin_driver.h"
#include "support/plugin_test_util.h"

namespace {

using namespace std::chrono_literals;

// Returns null after recording the failure, since ASSERT macros can't be used in a function that
// returns a value. Callers must check the pointer before they use it.
std::unique_ptr<twtest::PluginProcess> StartPlugin(twtest::PluginStartOptions options = {}) {
  std::string error;
  auto p = twtest::PluginProcess::Start(options, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

// A failed ASSERT in here leaves only this helper; the calling test goes on with its next
// statement.
void ShutdownAndExpectExit0(twtest::PluginProcess& plugin) {
  grpc::Status status = plugin.Shutdown();
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::optional<twtest::ExitStatus> exit = plugin.process().WaitAll(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Exited(0)) << exit->Describe();
}

int PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1));
}

// Serves as a probe for whether a channel gets through: the response is dropped and only the
// status is returned. The deadline keeps a connection that hangs from stalling the test.
grpc::Status CallSchema(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = tfplugin6::Provider::NewStub(channel);
  auto context = twtest::CallContext(10s);
  tfplugin6::GetProviderSchema_Request request;
  tfplugin6::GetProviderSchema_Response response;
  return stub->GetProviderSchema(context.get(), request, &response);
}

// Every JSON record on the process's own stderr.
std::vector<nlohmann::json> LogRecords(const std::string& stderrText) {
  std::vector<nlohmann::json> records;
  size_t start = 0;
  while (start < stderrText.size()) {
    size_t end = stderrText.find('\n', start);
    // A last line without a line break is still read; start then becomes size + 1 and ends the
    // loop.
    if (end == std::string::npos) end = stderrText.size();
    // With exceptions turned off by the last argument, text that is not JSON comes back as a
    // discarded value, so such lines are skipped instead of ending the test.
    nlohmann::json record =
        nlohmann::json::parse(stderrText.substr(start, end - start), nullptr, false);
    if (!record.is_discarded()) records.push_back(record);
    start = end + 1;
  }
  return records;
}

TEST(HandshakeTest, LineShapeForEveryVersionListTerraformSends) {
  // Version 6 must be chosen wherever it stands in the list.
  for (const char* versions : {"6,5", "5,6", "6"}) {
    SCOPED_TRACE(versions);
    twtest::PluginStartOptions options;
    options.protocolVersions = versions;
    auto plugin = StartPlugin(options);
    ASSERT_NE(plugin, nullptr);
    const twtest::Handshake& h = plugin->handshake();
    EXPECT_EQ(h.fields.size(), 6u);
    EXPECT_EQ(h.coreVersion, 1);
    EXPECT_EQ(h.protocol_version, 6);
    EXPECT_EQ(h.network, "tcp");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(h.address.rfind("127.0.0.1:", 0), 0u) << h.address;
    int port = PortOf(h.address);
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 25000);
    EXPECT_EQ(h.protocol, "grpc");
    EXPECT_GT(h.certificate.size(), 50u);
    EXPECT_EQ(h.certificate.find('='), std::string::npos) << "padding must be stripped";
    ShutdownAndExpectExit0(*plugin);
    // The handshake line is the only thing on stdout.
    EXPECT_EQ(plugin->process().Stdout(), "1|6|tcp|" + h.address + "|grpc|" + h.certificate + "\n");
  }
}

TEST(HandshakeTest, AnnouncedCertificateIsWhatTheHostVerifies) {
  // Taken before the plugin starts, so it can't be later than the moment the certificate is made.
  std::time_t before = std::time(nullptr);
  auto plugin = StartPlugin();
  ASSERT_NE(plugin, nullptr);
  // The announced text has its padding stripped, so the decoder has to accept Base64 without it.
  std::optional<std::string> der = tfplugin::base::DecodeBase64(plugin->handshake().certificate);
  ASSERT_TRUE(der.has_value());
  twtest::CertificateFacts facts = twtest::InspectCertificate(*der);
  ASSERT_TRUE(facts.parsed);
  twtest::ExpectHostVerifiable(facts, before);

  // A fresh certificate per start.
  auto second = StartPlugin();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->handshake().certificate, plugin->handshake().certificate);
  ShutdownAndExpectExit0(*plugin);
  ShutdownAndExpectExit0(*second);
}

TEST(HandshakeTest, WithoutClientCertificateServesPlaintext) {
  twtest::PluginStartOptions options;
  options.autoMtls = false;
  auto plugin = StartPlugin(options);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->handshake().fields.size(), 6u);
  EXPECT_EQ(plugin->handshake().certificate, "");
  grpc::Status status = CallSchema(plugin->Dial(nullptr));
  EXPECT_TRUE(status.ok()) << status.error_message();
  ShutdownAndExpectExit0(*plugin);
}

TEST(HandshakeTest, MultiplexFlagOnlyWhenAskedFor) {
  struct Case {
    std::optional<std::string> value;
    size_t fields;
  };
  // The nullopt case stands for a variable that is not set at all.
  for (const Case& c : {Case{"true", 7}, Case{"1", 7}, Case{"", 6}, Case{std::nullopt, 6}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    twtest::PluginStartOptions options;
    options.env["PLUGIN_MULTIPLEX_GRPC"] = c.value;
    auto plugin = StartPlugin(options);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->handshake().fields.size(), c.fields);
    // Index 6 is the seventh field, which exists only in these cases; the size assertion above has
    // to come first.
    if (c.fields == 7) {
      EXPECT_EQ(plugin->handshake().fields[6], "true");
    }
    ShutdownAndExpectExit0(*plugin);
  }
}

TEST(MutualTlsTest, OnlyTheHostsCertificateGetsIn) {
  auto plugin = StartPlugin();
  ASSERT_NE(plugin, nullptr);
  // A client certificate made just now, which the plugin was never given. The test tries this one,
  // then none, then a connection without TLS.
  twtest::Identity stranger = twtest::MakeClientIdentity();

  grpc::Status wrong = CallSchema(plugin->Dial(&stranger));
  // gRPC reports a connection that can't be established as UNAVAILABLE, so this code shows the
  // caller was turned away before the method could answer.
  EXPECT_EQ(wrong.error_code(), grpc::StatusCode::UNAVAILABLE) << wrong.error_message();
  grpc::Status none = CallSchema(plugin->Dial(nullptr));
  EXPECT_EQ(none.error_code(), grpc::StatusCode::UNAVAILABLE) << none.error_message();
  grpc::Status plaintext = CallSchema(
      grpc::CreateChannel(plugin->handshake().address, grpc::InsecureChannelCredentials()));
  EXPECT_EQ(plaintext.error_code(), grpc::StatusCode::UNAVAILABLE) << plaintext.error_message();
  // Not a value of the health protocol's status enum, so a reply that was never filled in can't
  // pass for SERVING.
  int servingStatus = -1;
  grpc::Status health = twtest::CheckHealth(plugin->Dial(&stranger), "plugin", &servingStatus);
  EXPECT_FALSE(health.ok());

  // Refused strangers do not disturb the host's own connection.
  grpc::Status right = CallSchema(plugin->Dial());
  EXPECT_TRUE(right.ok()) << right.error_message();
  health = twtest::CheckHealth(plugin->Dial(), "plugin", &servingStatus);
  ASSERT_TRUE(health.ok()) << health.error_message();
  EXPECT_EQ(servingStatus, 1);  // SERVING
  ShutdownAndExpectExit0(*plugin);
}

TEST(MutualTlsTest, UnreadableClientCertificateMeansNoServing) {
  twtest::PluginStartOptions options;
  // Turned off so that the host's own certificate does not take the place of the broken one set
  // below.
  options.autoMtls = false;
  options.env["PLUGIN_CLIENT_CERT"] =
      "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n";
  std::string error;
  // No handshake may come back. The error text is expected to include the process's log, which is
  // why the next line looks for an error record in it.
  EXPECT_EQ(twtest::PluginProcess::Start(options, &error), nullptr);
  EXPECT_NE(error.find("\"@level\":\"error\""), std::string::npos) << error;
}

TEST(PortRangeTest, TakesTheFirstFreePortOfTheRange) {
  // Holds its port until the test ends, so the lowest port of the range is taken for both plugins.
  // With port 40000 busy the range is 40000 to 40020, and both must land on 40001 or above. The
  // checks don't ask for exact ports, since other programs may hold some of them.
  tfplugin::base::LoopbackListener busy;
  twtest::PluginStartOptions options;
  options.minPort = std::to_string(busy.port());
  options.maxPort = std::to_string(busy.port() + 20);
  auto first = StartPlugin(options);
  // Started while the first is still running, so the first one's port is taken as well.
  auto second = StartPlugin(options);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  int a = PortOf(first->handshake().address), b = PortOf(second->handshake().address);
  EXPECT_GT(a, busy.port());
  EXPECT_GT(b, busy.port());
  EXPECT_LE(a, busy.port() + 20);
  EXPECT_LE(b, busy.port() + 20);
  EXPECT_NE(a, b) << "two plugins must never share a port";
  ShutdownAndExpectExit0(*first);
  ShutdownAndExpectExit0(*second);
}

TEST(PortRangeTest, AnyPortWithoutARange) {
  twtest::PluginStartOptions options;
  options.minPort = std::nullopt;
  options.maxPort = std::nullopt;
  auto plugin = StartPlugin(options);
  ASSERT_NE(plugin, nullptr);
  // Also rules out the -1 that PortOf gives for an address without a port.
  EXPECT_GT(PortOf(plugin->handshake().address), 0);
  ShutdownAndExpectExit0(*plugin);
}

TEST(PortRangeTest, UnusableRangesAreLoggedAndEndTheProcessQuietly) {
  // Declared outside the loop so that its port is still taken when the third case, a range of that
  // single port, runs.
  tfplugin::base::LoopbackListener busy;
  struct Case {
    std::string min, max, logged;
  };
  for (const Case& c : std::vector<Case>{
           {"25000", "10000", "invalid port range"},
           {"x", "10", "PLUGIN_MIN_PORT"},
           {std::to_string(busy.port()), std::to_string(busy.port()), "no free port"},
       }) {
    SCOPED_TRACE(c.min + ".." + c.max);
    // Run directly rather than through StartPlugin, which records a failure when no plugin comes
    // up; here the exit status and stderr are the result.
    twtest::ProcessSpec procSpec;
    procSpec.argv = {twtest::ProviderBinaryPath()};
    procSpec.env = {{"TF_PLUGIN_MAGIC_COOKIE", twtest::kMagicCookie},
                    {"PLUGIN_MIN_PORT", c.min},
                    {"PLUGIN_MAX_PORT", c.max}};
    twtest::RunResult r = twtest::Run(procSpec, 20s);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "");
    // The exit code is 0 although nothing was served, so the error record in the log is the only
    // sign of what went wrong.
    EXPECT_TRUE(r.status.Exited(0)) << r.status.Describe();
    bool found = false;
    for (const nlohmann::json& record : LogRecords(r.err)) {
      // The defaults make a record that lacks one of these keys count as no match instead of
      // throwing.
      if (record.value("@level", "") == "error" &&
          record.value("@message", "").find(c.logged) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << r.err;
  }
}

TEST(SignalTest, InterruptsAreCountedAndIgnored) {
  auto plugin = StartPlugin();
  ASSERT_NE(plugin, nullptr);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(plugin->process().Signal(SIGINT));
    // Each interrupt must be logged before the next is sent: pending signals of the same kind
    // merge, so two in quick succession could be counted as one. The closing quote in the pattern
    // keeps "1" from matching "10".
    ASSERT_TRUE(plugin->process().WaitForStderr("\"count\":\"" + std::to_string(i) + "\"", 10s))
        << plugin->process().Stderr();
  }
  // A wait of zero only polls; no value means the process is still running.
  EXPECT_FALSE(plugin->process().Wait(0ms).has_value());
  grpc::Status status = CallSchema(plugin->Dial());
  EXPECT_TRUE(status.ok()) << status.error_message();
  bool trace = false;
  for (const nlohmann::json& record : LogRecords(plugin->process().Stderr())) {
    // Only the counting record has to be at trace level; other records are ignored.
    if (record.value("@level", "") == "trace" && record.contains("count")) trace = true;
  }
  EXPECT_TRUE(trace);
  ShutdownAndExpectExit0(*plugin);
}

TEST(LogTest, OwnStderrCarriesOnlyJsonRecordsWithTheHostsKeys) {
  auto plugin = StartPlugin();
  ASSERT_NE(plugin, nullptr);
  // A refused TLS handshake is logged; that too must arrive as a JSON record.
  twtest::Identity stranger = twtest::MakeClientIdentity();
  // The status is ignored on purpose, as the call is made only for the log entry it causes.
  CallSchema(plugin->Dial(&stranger));
  ShutdownAndExpectExit0(*plugin);
  // Read after the process has ended, so no further records can be added while the lines are
  // counted.
  std::string err = plugin->process().Stderr();
  EXPECT_NE(err.find("\"@message\":\"plugin connections dropped\""), std::string::npos) << err;
  size_t lines = std::count(err.begin(), err.end(), '\n');
  std::vector<nlohmann::json> records = LogRecords(err);
  // LogRecords skips what it can't parse, so a stray plain line shows up as a difference: five
  // lines with one of them plain give four records. A last record without its line break would
  // make the counts differ the other way.
  EXPECT_EQ(records.size(), lines) << err;
  for (const nlohmann::json& record : records) {
    for (const char* key : {"@level", "@message", "@timestamp", "@module"}) {
      EXPECT_TRUE(record.contains(key)) << record.dump();
    }
  }
}

}  // namespace
