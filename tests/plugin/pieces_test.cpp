// The plugin server's building blocks in-process: handshake and reattach texts, port ranges,
// option validation, log records, the server identity, the stdio queue, the side streams'
// slots and the parent watcher.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <stop_token>
#include <thread>

#include "plugin/handshake.h"
#include "plugin/log.h"
#include "plugin/parent_watch.h"
#include "plugin/serve.h"
#include "plugin/services.h"
#include "plugin/stdio.h"
#include "plugin/tls.h"
#include "support/plugin_driver.h"
#include "support/plugin_test_util.h"

namespace tfplugin::plugin {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeLineTest, FieldsAndOptionalMultiplexFlag) {
  EXPECT_EQ(HandshakeLine(6, "127.0.0.1:10000", "", false), "1|6|tcp|127.0.0.1:10000|grpc|\n");
  EXPECT_EQ(HandshakeLine(6, "127.0.0.1:10001", "QUJD", true),
            "1|6|tcp|127.0.0.1:10001|grpc|QUJD|true\n");
  EXPECT_EQ(HandshakeLine(5, "127.0.0.1:1", "x", false), "1|5|tcp|127.0.0.1:1|grpc|x\n");
}

TEST(PortRangeTest, ParsesTheHostsRange) {
  struct Case {
    std::optional<std::string> min, max;
    bool ok;
    int lo, hi;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, true, 0, 0},
           {"", "", true, 0, 0},
           {"10000", "25000", true, 10000, 25000},
           {"7", "7", true, 7, 7},
           {"0", "65535", true, 0, 65535},
           {"10", std::nullopt, false, 0, 0},  // min above an unset (zero) max
           {"25000", "10000", false, 0, 0},
           {"abc", "10", false, 0, 0},
           {"10x", "20", false, 0, 0},
           {"-1", "10", false, 0, 0},
           {"1", "65536", false, 0, 0},
       }) {
    base::Result<PortRange> r = ParsePortRange(c.min, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.min.value_or("<unset>") << ".." << c.max.value_or("<unset>")
                            << ": " << r.error().message();
    if (c.ok) {
      EXPECT_EQ(r.value().min, c.lo);
      EXPECT_EQ(r.value().max, c.hi);
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(ReattachTest, JsonIsCompactWithMembersInOrder) {
  base::Result<std::string> json = ReattachJson({.provider_address = "registry.example.io/ns/type",
                                                 .protocol_version = 6,
                                                 .pid = 4242,
                                                 .listen_address = "127.0.0.1:12345"});
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json.value(),
            R"({"registry.example.io/ns/type":{"Protocol":"grpc","ProtocolVersion":6,"Pid":4242,)"
            R"("Test":true,"Addr":{"Network":"tcp","String":"127.0.0.1:12345"}}})");
}

TEST(ReattachTest, UnencodableAddressIsAnError) {
  base::Result<std::string> json =
      ReattachJson({.provider_address = "host/\xff/type", .listen_address = "127.0.0.1:1"});
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message().rfind("Error building reattach string: ", 0), 0u)
      << json.error().message();
}

TEST(ReattachTest, InstructionsForBothShellsWithSingleQuotesDoubled) {
  const std::string json = R"({"h/it's/t":{"x":1}})";
  EXPECT_EQ(ReattachInstructions(json),
            "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS "
            "environment variable with the following:\n"
            "\n"
            "\tCommand Prompt:\tset \"TF_REATTACH_PROVIDERS={\"h/it's/t\":{\"x\":1}}\"\n"
            "\tPowerShell:\t$env:TF_REATTACH_PROVIDERS='{\"h/it''s/t\":{\"x\":1}}'\n"
            "\n");
}

TEST(ServeOptionsTest, RefusesMalformedAddressesAndVersions) {
  struct Case {
    std::string address;
    int version;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"registry.terraform.io/tidewarden/tidewarden", 0, true},
           {"h/n/t", 5, true},
           {"h/n/t", 6, true},
           {"", 0, false},
           {"h/n", 0, false},
           {"h/n/t/x", 0, false},
           {"/n/t", 0, false},
           {"h//t", 0, false},
           {"h/n/", 0, false},
           {"h/n/t", 4, false},
           {"h/n/t", 7, false},
           {"h/n/t", -1, false},
       }) {
    std::optional<std::string> problem =
        ValidateServeOptions({.provider_address = c.address, .protocol_version = c.version});
    EXPECT_EQ(!problem.has_value(), c.ok) << c.address << " v" << c.version;
    if (problem && !c.address.empty() && c.version == 0) {
      EXPECT_NE(problem->find(c.address), std::string::npos) << *problem;
    }
  }
}

TEST(ServeOptionsTest, ServeReturnsTheRefusalBeforeDoingAnything) {
  // Neither the cookie check nor any listener may run for refused options.
  bool factoryCalled = false;
  std::optional<std::string> error = Serve(
      [&](tfplugin::plugin::h2::MethodTable&) { factoryCalled = true; },
      {.provider_address = "only/two", .debug = false});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("only/two"), std::string::npos);
  EXPECT_FALSE(factoryCalled);
}

TEST(LogTest, RecordHasTheHostsKeysInOrder) {
  auto now = std::chrono::system_clock::time_point(1700000000s + 123456us);
  std::string line =
      FormatLogRecord(LogLevel::kTrace, "plugin", "hello \"x\"", {{"count", "3"}}, now);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"@level", "@message", "@timestamp", "@module", "count"}));
  EXPECT_EQ(record["@level"], "trace");
  EXPECT_EQ(record["@message"], "hello \"x\"");
  EXPECT_EQ(record["@module"], "plugin");
  EXPECT_EQ(record["count"], "3");
  EXPECT_TRUE(
      std::regex_match(record["@timestamp"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456(Z|[+-]\d\d:\d\d))")))
      << record["@timestamp"];
}

TEST(LogTest, InvalidUtf8NeverBreaksARecord) {
  std::string line = FormatLogRecord(LogLevel::kError, "plugin", "bad \xff byte", {},
                                     std::chrono::system_clock::now());
  EXPECT_NO_THROW(nlohmann::json::parse(line));
}

TEST(LogTest, FatalLineUsesLocalTimeInTheClassicLayout) {
  twtest::ScopedTimeZone utc("UTC");
  EXPECT_EQ(FatalLogLine("serve failed", 1700000000), "2023/11/14 22:13:20 serve failed\n");
  EXPECT_EQ(FatalLogLine("x", 0), "1970/01/01 00:00:00 x\n");
  twtest::ScopedTimeZone tokyo("Asia/Tokyo");  // falls back to UTC without tzdata
  std::string line = FatalLogLine("x", 1700000000);
  EXPECT_TRUE(line == "2023/11/15 07:13:20 x\n" || line == "2023/11/14 22:13:20 x\n") << line;
}

TEST(TlsTest, ServerIdentityHasWhatTheHostVerifies) {
  auto now = std::chrono::system_clock::now();
  base::Result<ServerIdentity> identity = GenerateServerIdentity(now);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  twtest::CertificateFacts facts = twtest::InspectCertificate(identity.value().certificate_der);
  ASSERT_TRUE(facts.parsed);
  twtest::ExpectHostVerifiable(facts, std::chrono::system_clock::to_time_t(now));
  EXPECT_NE(identity.value().certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  // The parsed certificate handed to the TLS stack is the one announced.
  ASSERT_NE(identity.value().certificate, nullptr);
  unsigned char* der = nullptr;
  int der_length = i2d_X509(identity.value().certificate.get(), &der);
  ASSERT_GT(der_length, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(der_length)),
            identity.value().certificate_der);
  OPENSSL_free(der);
  base::Result<std::string> key_pem = identity.value().PrivateKeyPem();
  ASSERT_TRUE(key_pem.ok()) << key_pem.error().message();
  EXPECT_NE(key_pem.value().find("PRIVATE KEY"), std::string::npos);

  // Each start makes a new key and certificate.
  base::Result<ServerIdentity> second = GenerateServerIdentity(now);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value().certificate_der, identity.value().certificate_der);
  EXPECT_NE(second.value().PrivateKeyPem().value(), key_pem.value());
}

TEST(TlsTest, ClientCertificateCheck) {
  twtest::Identity one = twtest::MakeClientIdentity();
  twtest::Identity two = twtest::MakeClientIdentity();
  EXPECT_EQ(CheckCertificatePem(one.certificate_pem), "");
  EXPECT_EQ(CheckCertificatePem(one.certificate_pem + two.certificate_pem), "");
  EXPECT_NE(CheckCertificatePem(""), "");
  EXPECT_NE(CheckCertificatePem("not a certificate"), "");
  EXPECT_NE(CheckCertificatePem(one.private_key_pem), "");
  std::string truncated = one.certificate_pem.substr(0, one.certificate_pem.size() / 2);
  EXPECT_NE(CheckCertificatePem(truncated), "");
  EXPECT_NE(CheckCertificatePem(one.certificate_pem + truncated), "");

  // The parsed forms come in the order of the PEM, and a failure says what CheckCertificatePem
  // says.
  auto both = ParseCertificatesPem(one.certificate_pem + two.certificate_pem);
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_EQ(both.value().size(), 2u);
  auto first = ParseCertificatesPem(one.certificate_pem);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(X509_cmp(both.value()[0].get(), first.value()[0].get()), 0);
  EXPECT_NE(X509_cmp(both.value()[1].get(), first.value()[0].get()), 0);
  auto broken = ParseCertificatesPem(one.certificate_pem + truncated);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), CheckCertificatePem(one.certificate_pem + truncated));
}

TEST(StdioQueueTest, DeliversInOrderAndDropsOldestWhenNobodyReads) {
  StdioQueue queue(10);
  StdioChunk chunk;
  std::stop_source stopped;
  stopped.request_stop();  // a Pop on it never waits
  const std::stop_token now = stopped.get_token();
  EXPECT_EQ(queue.Pop(&chunk, now), StdioQueue::PopResult::kStopped);
  queue.Push(StdioChannel::kStdout, "aaaa");
  queue.Push(StdioChannel::kStderr, "bbbb");
  queue.Push(StdioChannel::kStdout, "");      // nothing to carry
  queue.Push(StdioChannel::kStdout, "cccc");  // 12 bytes > 10: "aaaa" goes
  ASSERT_EQ(queue.Pop(&chunk, now), StdioQueue::PopResult::kChunk);
  EXPECT_EQ(chunk.channel, StdioChannel::kStderr);
  EXPECT_EQ(chunk.data, "bbbb");
  ASSERT_EQ(queue.Pop(&chunk, now), StdioQueue::PopResult::kChunk);
  EXPECT_EQ(chunk.data, "cccc");
  // A single chunk larger than the capacity is still delivered whole.
  queue.Push(StdioChannel::kStdout, std::string(50, 'x'));
  ASSERT_EQ(queue.Pop(&chunk, now), StdioQueue::PopResult::kChunk);
  EXPECT_EQ(chunk.data.size(), 50u);
  queue.Push(StdioChannel::kStdout, "left");
  queue.Close();
  EXPECT_EQ(queue.Pop(&chunk, std::stop_token()), StdioQueue::PopResult::kClosed);  // at once
}

// The stdio stream's handler waits in Pop for as long as the host keeps the stream: a cancelled
// call must end that wait at once, and a chunk must end it as soon as it is pushed.
TEST(StdioQueueTest, AWaitingPopEndsWithAChunkOrItsStop) {
  StdioQueue queue;
  std::stop_source call;
  auto popped = std::async(std::launch::async, [&] {
    StdioChunk chunk;
    StdioQueue::PopResult first = queue.Pop(&chunk, call.get_token());
    StdioQueue::PopResult second = queue.Pop(&chunk, call.get_token());
    return std::pair(first, second);
  });
  queue.Push(StdioChannel::kStderr, "line");
  call.request_stop();  // no chunk is left for the second Pop: it ends with the stop
  ASSERT_EQ(popped.wait_for(30s), std::future_status::ready);
  auto [first, second] = popped.get();
  // The push may reach the first Pop before or after it started waiting, never be lost.
  EXPECT_EQ(first, StdioQueue::PopResult::kChunk);
  EXPECT_EQ(second, StdioQueue::PopResult::kStopped);
}

TEST(StreamSlotsTest, EachConnectionHoldsItsOwnFewAndGetsThemBack) {
  StreamSlots slots(1);
  const std::string a = "ipv4:127.0.0.1:40001", b = "ipv4:127.0.0.1:40002";
  std::optional<StreamSlots::Slot> first = slots.Acquire(a);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(slots.Acquire(a).has_value());  // refused, and nothing is held for it
  EXPECT_EQ(slots.Held(a), 1);
  {
    std::optional<StreamSlots::Slot> other = slots.Acquire(b);  // another connection
    EXPECT_TRUE(other.has_value());
    EXPECT_EQ(slots.Held(b), 1);
  }
  EXPECT_EQ(slots.Held(b), 0);
  std::optional<StreamSlots::Slot> moved = std::move(first);
  first.reset();  // a moved-from slot frees nothing
  EXPECT_EQ(slots.Held(a), 1);
  moved.reset();
  EXPECT_EQ(slots.Held(a), 0);
  EXPECT_TRUE(slots.Acquire(a).has_value());  // the place is free again

  StreamSlots three(3);
  std::vector<StreamSlots::Slot> held;
  for (int i = 0; i < 5; ++i) {
    if (auto slot = three.Acquire(a)) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(three.Held(a), 3);
}

// The provider takes its parent early and starts the watcher only after the handshake line, so
// a parent that ended in between must count as gone, even though getppid() already names
// another process and the old pid may belong to someone else by then.
TEST(ParentWatcherTest, AParentOtherThanTodaysCountsAsGoneAtOnce) {
  std::promise<void> gone;
  auto watcher = ParentWatcher::Start(::getpid(), [&] { gone.set_value(); }, 1h);
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  EXPECT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
  watcher.value().reset();  // within the grace: the process lives on

  // Today's parent, alive: once the watcher has looked and waits, nothing has been reported.
  std::atomic<bool> reported = false;
  std::promise<void> watching;
  std::atomic<bool> once = false;
  auto alive = ParentWatcher::Start(
      ::getppid(), [&] { reported = true; }, 1h,
      [&] {
        if (!once.exchange(true)) watching.set_value();
      });
  ASSERT_TRUE(alive.ok());
  ASSERT_EQ(watching.get_future().wait_for(30s), std::future_status::ready);
  alive.value().reset();
  EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace tfplugin::plugin
