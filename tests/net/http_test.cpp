#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "net/http_common.h"
#include "net/resolve.h"
#include "sandbox/http_server.h"
#include "support/connect_proxy.h"
#include "support/terraform_cli.h"
#include "support/test_ca.h"

namespace tfplugin::net {
namespace {

using tidewarden::sandbox::Fault;
using tidewarden::sandbox::HttpServer;
using tidewarden::sandbox::HttpServerOptions;
using tidewarden::sandbox::ServerReply;
using tidewarden::sandbox::ServerRequest;
using tidewarden::sandbox::TlsConfig;
using namespace std::chrono_literals;

std::set<std::string> HeaderNames(const ServerRequest& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) names.insert(k);
  return names;
}

// A TLS server on loopback trusted through SSL_CERT_FILE. Clients see the environment the test
// sets (SetEnv) and nothing of the process's: no proxy and no SSL_CERT_DIR unless set.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = twtest::TestCA::Create(&error);
    ASSERT_TRUE(ca_) << error;
    SetEnv("SSL_CERT_FILE", ca_->ca_cert_file());
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.tls = TlsConfig{ca_->server_cert_file(), ca_->server_key_file()}});
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_->Route("*", "/echo", [](const ServerRequest& r) {
      return ServerReply::Json(200, r.method + " " + r.body);
    });
    server_->Route("GET", "/hundred", [](const ServerRequest&) {
      return ServerReply::Json(200, std::string(100, 'x'));
    });
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // Sets (or, with nullopt, unsets) a variable for the clients made from here on.
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_[name] = std::move(*value);
    } else {
      env_.erase(name);
    }
  }
  base::Getenv Env() const {
    return [env = env_](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  HttpClient& client(std::chrono::milliseconds timeout = 30s) {
    if (!client_) client_ = std::make_unique<HttpClient>(timeout, Env());
    return *client_;
  }

  HttpRequest Request(std::string method, std::string path, std::optional<std::string> body = {},
                      Headers headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = server_->base_url() + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }

  std::unique_ptr<twtest::TestCA> ca_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpTest, SendsOnlyTheHeadersItIsGiven) {
  // A body over 1 MiB is where some clients ask for "Expect: 100-continue".
  const std::string big(2 << 20, 'b');
  struct Case {
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    std::set<std::string> expected;
    std::string content_length;
  } cases[] = {
      {"GET", {}, {{"Authorization", "Bearer t"}}, {"Host", "Authorization"}, ""},
      {"DELETE", {}, {}, {"Host"}, ""},
      {"POST", {}, {}, {"Host", "Content-Length"}, "0"},
      {"POST",
       big,
       {{"Content-Type", "application/json"}},
       {"Host", "Content-Type", "Content-Length"},
       std::to_string(big.size())},
      {"PATCH",
       "{}",
       {{"Content-Type", "application/json"}},
       {"Host", "Content-Type", "Content-Length"},
       "2"},
  };
  for (const Case& c : cases) {
    server_->ClearLog();
    base::Result<HttpResponse> r = client().Do({}, Request(c.method, "/echo", c.body, c.headers));
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.method + " " + c.body.value_or(""));
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(HeaderNames(log[0]), c.expected) << c.method;
    EXPECT_EQ(log[0].header("Content-Length").value_or(""), c.content_length) << c.method;
    for (const auto& [k, v] : c.headers) EXPECT_EQ(log[0].header(k), v);
  }
}

TEST_F(HttpTest, RefusesAServerItDoesNotTrust) {
  auto other = twtest::TestCA::Create();
  ASSERT_TRUE(other);
  SetEnv("SSL_CERT_FILE", other->ca_cert_file());
  base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_NE(r.error().message().find("GET " + server_->base_url() + "/hundred: "),
            std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
}

// SSL_CERT_FILE naming a file that gives no root: Go's refusal stays, and says why that file
// could not be used.
TEST_F(HttpTest, SaysWhySSLCertFileCouldNotBeUsed) {
  twtest::TempDir dir("tw-certfile");
  const std::string empty = dir.Write("empty.pem", "").string();
  const std::string unreadable = dir.Write("unreadable.pem", "").string();
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // reads it all the same
  const struct {
    std::string file;
    std::string why;  // empty: trusted
  } cases[] = {
      {dir.path().string() + "/missing.pem",
       "open " + dir.path().string() + "/missing.pem: no such file or directory"},
      {dir.path().string(), "read " + dir.path().string() + ": is a directory"},
      {empty, "no PEM certificate in " + empty},
      {ca_->server_key_file(), "no PEM certificate in " + ca_->server_key_file()},
      {unreadable,
       root ? "no PEM certificate in " + unreadable : "open " + unreadable + ": permission denied"},
      {ca_->ca_cert_file(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SetEnv("SSL_CERT_FILE", c.file);
    client_.reset();
    base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
    if (c.why.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "GET " + server_->base_url() +
                  "/hundred: tls: failed to verify certificate: x509: certificate signed by "
                  "unknown authority (SSL_CERT_FILE names a file that could not be used: " +
                  c.why + ")");
  }
}

TEST_F(HttpTest, TrustsCertificatesFromSSLCertDirWhateverTheirFileNames) {
  SetEnv("SSL_CERT_FILE", std::nullopt);
  SetEnv("SSL_CERT_DIR", "/nonexistent:" + ca_->dir());  // ca.pem, server.pem, a key
  base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A client's first exchanges may all meet a root that only a file with an arbitrary name holds at
// once; each still reaches the server exactly once, a POST too, and a directory of other roots
// trusts no more than before.
TEST_F(HttpTest, FirstExchangesInParallelTrustSSLCertDirWhateverTheirFileNames) {
  auto other = twtest::TestCA::Create();
  ASSERT_TRUE(other);
  SetEnv("SSL_CERT_FILE", std::nullopt);
  constexpr int kThreads = 4;
  const struct {
    std::string dir;
    bool trusted;
  } cases[] = {{ca_->dir(), true}, {other->dir(), false}};
  for (const auto& c : cases) {
    SetEnv("SSL_CERT_DIR", c.dir);
    client_.reset();
    server_->ClearLog();
    HttpClient& fresh = client();
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const std::string body = std::to_string(i);
        base::Result<HttpResponse> r = fresh.Do({}, Request("POST", "/echo", body));
        if (r.ok() && r->body == "POST " + body) ++answered;
        if (!r.ok() && r.error().kind() == base::ErrorKind::kTransport) ++refused;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(answered.load(), c.trusted ? kThreads : 0) << c.dir;
    EXPECT_EQ(refused.load(), c.trusted ? 0 : kThreads) << c.dir;
    EXPECT_EQ(server_->requests().size(), c.trusted ? std::size_t{kThreads} : 0u) << c.dir;
  }
}

// SSL_CERT_DIR is searched by the subject-hash file names that OpenSSL's rehash gives (as in
// /etc/ssl/certs) when a certificate is needed; it is never read whole when a client is made, which
// costs hundreds of milliseconds per client on a directory of thousands of certificates.
TEST_F(HttpTest, FindsRootsInSSLCertDirByHashedNameWhenNeeded) {
  char dir_template[] = "/tmp/tw-certdir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  SetEnv("SSL_CERT_FILE", std::nullopt);
  SetEnv("SSL_CERT_DIR", "/nonexistent:" + dir);
  HttpClient& shared = client();  // made while the directory is still empty

  base::Result<HttpResponse> r = shared.Do({}, Request("GET", "/hundred"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);

  BIO* pem =
      BIO_new_mem_buf(ca_->ca_cert_pem().data(), static_cast<int>(ca_->ca_cert_pem().size()));
  X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  ASSERT_NE(ca, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path);
    out << ca_->ca_cert_pem();
  }
  r = shared.Do({}, Request("GET", "/hundred"));
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A reader of certificate files that holds every read until the test lets them go, so that a
// read of SSL_CERT_DIR stays under way for as long as the test needs.
class HeldCertReader {
 public:
  CertFileReader reader() {
    return [this](const std::string& path) -> std::optional<std::string> {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::nullopt;
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
  }
  // Until a read has begun; false after 10 s.
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards entered_ and held_
  std::condition_variable changed_;
  int entered_ = 0;
  bool held_ = true;
};

// The whole read of SSL_CERT_DIR that a root under an arbitrary file name needs runs under the
// deadline and stop of the exchange that needs it: exchanges waiting for another's read end at
// their own stop or deadline while that read is still under way, the reading exchange ends at
// its own between two files, and a read cut short is begun again by the next exchange.
TEST_F(HttpTest, ReadingSSLCertDirWholeEndsAtTheExchangesStopOrDeadline) {
  SetEnv("SSL_CERT_FILE", std::nullopt);
  SetEnv("SSL_CERT_DIR", ca_->dir());  // ca.pem, server.pem, a key: never under a hashed name
  const auto ready = [](auto& future) { return future.wait_for(10s) == std::future_status::ready; };
  {
    SCOPED_TRACE("stop");
    HeldCertReader held;
    HttpClient shared(30s, Env(), {}, held.reader());
    std::stop_source reading, waiting;
    auto first = std::async(std::launch::async, [&] {
      return shared.Do(reading.get_token(), Request("GET", "/hundred"));
    });
    ASSERT_TRUE(held.WaitUntilEntered());
    auto second = std::async(std::launch::async, [&] {
      return shared.Do(waiting.get_token(), Request("GET", "/hundred"));
    });
    waiting.request_stop();
    const bool second_ended = ready(second);
    reading.request_stop();
    held.Release();  // in any case, so that nothing is left waiting
    ASSERT_TRUE(second_ended) << "the waiting exchange outlived its stop";
    base::Result<HttpResponse> r = second.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << r.error().message();
    ASSERT_TRUE(ready(first));
    r = first.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << r.error().message();
    EXPECT_TRUE(server_->requests().empty());

    r = shared.Do({}, Request("GET", "/hundred"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server_->requests().size(), 1u);
  }
  {
    SCOPED_TRACE("deadline");
    HeldCertReader held;
    HttpClient shared(1s, Env(), {}, held.reader());
    auto first =
        std::async(std::launch::async, [&] { return shared.Do({}, Request("GET", "/hundred")); });
    ASSERT_TRUE(held.WaitUntilEntered());
    auto second =
        std::async(std::launch::async, [&] { return shared.Do({}, Request("GET", "/hundred")); });
    const bool second_ended = ready(second);
    held.Release();
    ASSERT_TRUE(second_ended) << "the waiting exchange outlived its deadline";
    base::Result<HttpResponse> r = second.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().message();
    ASSERT_TRUE(ready(first));
    r = first.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().message();
  }
}

TEST_F(HttpTest, ReadsAtMostTheLimitOfAnAnswer) {
  const std::size_t kLimit = 4u << 20;
  server_->Route("GET", "/big", [](const ServerRequest&) { return ServerReply::Json(200, "{}"); });
  server_->AddFault("GET", "/big", Fault::Oversize(kLimit + 1000000, 'z'));
  HttpRequest req = Request("GET", "/big");
  req.max_body_bytes = kLimit;
  base::Result<HttpResponse> r = client().Do({}, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), kLimit);
  EXPECT_EQ(r->body.substr(0, 3), "{}z");

  // An answer exactly at the limit arrives whole.
  req = Request("GET", "/hundred");
  req.max_body_bytes = 100;
  r = client().Do({}, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, std::string(100, 'x'));
}

// A body the connection's end or a reset cuts short is no answer at all: its part must not pass
// for the whole.
TEST_F(HttpTest, AnAnswerWhoseBodyBreaksIsAFailure) {
  const struct {
    const char* name;
    Fault fault;
    std::string why;
  } cases[] = {
      {"closed early", Fault::Truncate(10), "unexpected EOF"},
      {"reset", Fault::Reset(10), "read: connection reset by peer"},
  };
  for (const auto& c : cases) {
    server_->ClearFaults();
    server_->AddFault("GET", "/hundred", c.fault.Times(1));
    base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << c.name;
    EXPECT_EQ(r.error().message(), "GET " + server_->base_url() + "/hundred: " + c.why) << c.name;
  }
}

TEST_F(HttpTest, AResetBeforeTheAnswerIsATransportError) {
  server_->AddFault("GET", "/hundred", Fault::Reset().Times(1));
  base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << r.error().message();
  // The next exchange is unaffected.
  r = client().Do({}, Request("GET", "/hundred"));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// The server carries the request out and then resets the connection without answering. A
// client that quietly sends it again (some HTTP libraries do on a reused connection) creates a
// second project or token that nobody tracks. The rule holds for any HTTP library: a POST or PATCH
// reaches the server at most once; a read or a delete may be repeated once on a fresh connection.
TEST_F(HttpTest, ARequestThatMayHaveBeenCarriedOutIsNeverSentAgain) {
  std::atomic<int> carried_out{0};
  server_->Route("*", "/effect", [&](const ServerRequest& r) {
    ++carried_out;
    return ServerReply::Json(200, r.method);
  });
  const struct {
    std::string method;
    std::optional<std::string> body;
    bool repeatable;
  } cases[] = {
      {"POST", "{}", false},  {"POST", std::nullopt, false},  // no body: still an action (a close)
      {"PATCH", "{}", false}, {"GET", std::nullopt, true},   {"DELETE", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : ""));
    // An exchange before leaves a kept-alive connection for the next one to reuse.
    ASSERT_TRUE(client().Do({}, Request("GET", "/hundred")).ok());
    server_->ClearLog();
    carried_out = 0;
    server_->AddFault(c.method, "/effect", Fault::DropAnswer().Times(1));
    Headers headers;
    if (c.body) headers.emplace_back("Content-Type", "application/json");
    base::Result<HttpResponse> r = client().Do({}, Request(c.method, "/effect", c.body, headers));
    const std::size_t sent = server_->requests(c.method, "/effect").size();
    if (!c.repeatable) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << r.error().message();
      EXPECT_EQ(r.error().message().rfind(c.method + " " + server_->base_url() + "/effect: ", 0),
                0u)
          << r.error().message();
      EXPECT_EQ(sent, 1u);
      EXPECT_EQ(carried_out.load(), 1);
    } else {
      EXPECT_LE(sent, 2u);
      if (r.ok()) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(sent, 2u);
      } else {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << r.error().message();
      }
    }
  }
  // The client is not left in a bad state.
  server_->ClearFaults();
  base::Result<HttpResponse> r = client().Do({}, Request("POST", "/effect", "{}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// The same on a connection of its own: the first exchange of a client.
TEST_F(HttpTest, AnAnswerLostOnAFreshConnectionIsATransportError) {
  server_->AddFault("POST", "/echo", Fault::DropAnswer());
  base::Result<HttpResponse> r = client().Do({}, Request("POST", "/echo", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << r.error().message();
  EXPECT_EQ(server_->requests("POST", "/echo").size(), 1u);
}

TEST_F(HttpTest, TheTimeOutBoundsTheWholeExchange) {
  server_->AddFault("GET", "/hundred", Fault::Delay(60s));
  const auto start = std::chrono::steady_clock::now();
  base::Result<HttpResponse> r = client(300ms).Do({}, Request("GET", "/hundred"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpTest, CancellationEndsAHungExchangePromptly) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_->Route("GET", "/hung", [&arrived, released](const ServerRequest&) {
    arrived.set_value();
    released.wait();
    return ServerReply::Json(200, "{}");
  });
  std::stop_source stop;
  auto call = std::async(std::launch::async,
                         [&] { return client().Do(stop.get_token(), Request("GET", "/hung")); });
  arrived.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  base::Result<HttpResponse> r = call.get();
  const auto took = std::chrono::steady_clock::now() - start;
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_EQ(r.error().message(), "GET " + server_->base_url() + "/hung: request cancelled");
  EXPECT_LT(took, 2s);  // far below the 30 s time-out
}

TEST_F(HttpTest, ACancelledTokenSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  base::Result<HttpResponse> r = client().Do(stop.get_token(), Request("GET", "/hundred"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpTest, AStopSparesARequestThatMustFinishOnlyOnceItWentOut) {
  // The server itself requests the stop while it holds the request: the stop then arrives at
  // the one moment that matters, after the request went out and before the answer came.
  std::stop_source* stop = nullptr;
  server_->Route("POST", "/create", [&stop](const ServerRequest&) {
    stop->request_stop();
    std::this_thread::sleep_for(300ms);  // so the stop, not the answer, is seen first
    return ServerReply::Json(201, R"({"id":"p1"})");
  });
  const struct {
    const char* what;
    bool finish_once_sent;
    bool stop_first;
    bool answered;
  } cases[] = {
      {"stop before sending", false, true, false},
      {"stop before sending, finish once sent", true, true, false},
      {"stop while the server holds it", false, false, false},
      {"stop while the server holds it, finish once sent", true, false, true},
  };
  for (const auto& c : cases) {
    server_->ClearLog();
    std::stop_source source;
    stop = &source;
    if (c.stop_first) source.request_stop();
    HttpRequest req = Request("POST", "/create", "{}");
    req.finish_once_sent = c.finish_once_sent;
    base::Result<HttpResponse> r = client().Do(source.get_token(), req);
    EXPECT_TRUE(source.stop_requested()) << c.what;
    EXPECT_EQ(server_->requests().size(), c.stop_first ? 0u : 1u) << c.what;
    if (c.answered) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->body, R"({"id":"p1"})");
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << c.what;
    }
  }
}

TEST_F(HttpTest, AStopDuringTheTLSHandshakeCancelsEvenARequestThatMustFinish) {
  // A listener that accepts the connection but never answers the TLS handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  HttpRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/create";
  req.body = "{}";
  req.finish_once_sent = true;
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] { return client().Do(stop.get_token(), req); });
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char hello[1];
  ASSERT_EQ(::recv(conn, hello, 1, 0), 1);  // the client's hello: the handshake is under way
  stop.request_stop();
  base::Result<HttpResponse> r = call.get();
  ::close(conn);
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << r.error().message();
}

TEST_F(HttpTest, ARequestThatMustFinishIsStillBoundedByTheTimeOut) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::stop_source stop;
  server_->Route("POST", "/create", [&stop, released](const ServerRequest&) {
    stop.request_stop();
    released.wait();
    return ServerReply::Json(201, "{}");
  });
  HttpRequest req = Request("POST", "/create", "{}");
  req.finish_once_sent = true;
  base::Result<HttpResponse> r = client(300ms).Do(stop.get_token(), req);
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().message();
}

TEST_F(HttpTest, HeadersThatWouldSplitTheRequestAreNeverSent) {
  const std::string url = server_->base_url() + "/echo";
  const struct {
    std::string name;
    std::string value;
    std::string problem;  // empty: sent as given
  } cases[] = {
      {"Authorization", "Bearer jwt\r\nX-Injected: yes",
       R"(invalid header field value for "Authorization")"},
      {"X-Note", "a\nb", R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\rb", R"(invalid header field value for "X-Note")"},
      {"X-Note", std::string("a\0b", 3), R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\x1b[31m", R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\x7f", R"(invalid header field value for "X-Note")"},
      {"X Note", "v", R"(invalid header field name "X Note")"},
      {"X-Note\r\nX-Injected", "yes", R"(invalid header field name "X-Note\x0d\x0aX-Injected")"},
      {"X-Note:", "v", R"(invalid header field name "X-Note:")"},
      {"", "v", R"(invalid header field name "")"},
      {"X-Note", "tab\tand caf\xc3\xa9", ""},
      {"X-Note!#$%&'*+.^_`|~", "v", ""},
  };
  for (const auto& c : cases) {
    server_->ClearLog();
    base::Result<HttpResponse> r =
        client().Do({}, Request("GET", "/echo", {}, {{c.name, c.value}}));
    if (c.problem.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      ASSERT_EQ(server_->requests().size(), 1u);
      EXPECT_EQ(server_->requests()[0].header(c.name), c.value);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << c.name;
    EXPECT_EQ(r.error().message(), "GET " + url + ": " + c.problem);
    EXPECT_TRUE(server_->requests().empty()) << c.name;
  }
}

TEST_F(HttpTest, SequentialExchangesShareOneConnection) {
  for (int i = 0; i < 100; ++i) {
    base::Result<HttpResponse> r = client().Do({}, Request(i % 2 ? "GET" : "POST", "/echo", "x"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(server_->connections_accepted(), 1);
  EXPECT_EQ(server_->tls_handshakes(), 1);
  EXPECT_EQ(client().stats().connections_opened, 1);
}

TEST_F(HttpTest, ConcurrentExchangesShareThePool) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  HttpClient& shared = client();  // made once, before the threads race for it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        base::Result<HttpResponse> r = shared.Do({}, Request("POST", "/echo", body));
        if (r.ok() && r->body == "POST " + body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(server_->connections_accepted(), kThreads);
  EXPECT_EQ(server_->tls_handshakes(), server_->connections_accepted());
}

// Each connection belongs to one exchange at a time, and a client holds at most 32: more
// parallel exchanges wait for a connection instead of opening more.
TEST_F(HttpTest, ParallelExchangesUseABoundedNumberOfConnections) {
  constexpr int kParallel = 200;
  // A short pause at the server keeps the exchanges overlapping.
  server_->AddFault("POST", "/echo", Fault::Delay(5ms));
  HttpClient& shared = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = std::to_string(i);
      base::Result<HttpResponse> r = shared.Do({}, Request("POST", "/echo", body));
      if (r.ok() && r->body == "POST " + body) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kParallel);
  EXPECT_LE(server_->connections_accepted(), 32);
  EXPECT_EQ(shared.stats().connections_opened, server_->connections_accepted());
}

// Connections to two hosts alternate without opening a new one each time.
TEST_F(HttpTest, KeepsAConnectionPerHostInUse) {
  for (int i = 0; i < 10; ++i) {
    HttpRequest req = Request("GET", "/hundred");
    if (i % 2) req.url = "https://localhost:" + std::to_string(server_->port()) + "/hundred";
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(server_->connections_accepted(), 2);
}

// With every connection busy, a further exchange waits instead of opening one more, and its
// stop request ends the wait.
TEST_F(HttpTest, AnExchangeWaitingForAFreeConnectionCanBeCancelled) {
  constexpr int kConnections = 32;
  std::atomic<int> arrived{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_->Route("GET", "/busy", [&arrived, released](const ServerRequest&) {
    ++arrived;
    released.wait();
    return ServerReply::Json(200, "{}");
  });
  HttpClient& shared = client();
  std::vector<std::future<base::Result<HttpResponse>>> busy;
  for (int i = 0; i < kConnections; ++i) {
    busy.push_back(
        std::async(std::launch::async, [&] { return shared.Do({}, Request("GET", "/busy")); }));
  }
  while (arrived.load() < kConnections) std::this_thread::yield();

  std::stop_source stop;
  auto waiting = std::async(
      std::launch::async, [&] { return shared.Do(stop.get_token(), Request("GET", "/hundred")); });
  stop.request_stop();
  base::Result<HttpResponse> cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), base::ErrorKind::kCancelled);
  EXPECT_EQ(server_->connections_accepted(), kConnections);
  EXPECT_TRUE(server_->requests("GET", "/hundred").empty());

  release.set_value();
  for (auto& f : busy) EXPECT_TRUE(f.get().ok());
}

TEST_F(HttpTest, FollowsRedirectsTheWayABrowserlessClientShould) {
  server_->Route("*", "/to/(\\d+)/(.*)", [this](const ServerRequest& r) {
    ServerReply reply = ServerReply::Json(std::stoi(r.captures[0]), "moved");
    reply.headers.emplace_back(
        "Location", r.captures[1] == "other-host"
                        ? "https://localhost:" + std::to_string(server_->port()) + "/echo"
                        : "/echo");
    return reply;
  });
  const struct {
    std::string method;
    int status;
    std::string target;
    std::string arrives_as;
    bool body_kept;
    bool authorization_kept;
  } cases[] = {
      {"POST", 301, "same", "GET", false, true},       {"POST", 302, "same", "GET", false, true},
      {"PATCH", 303, "same", "GET", false, true},      {"DELETE", 302, "same", "GET", false, true},
      {"POST", 307, "same", "POST", true, true},       {"PATCH", 308, "same", "PATCH", true, true},
      {"GET", 302, "other-host", "GET", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.target);
    server_->ClearLog();
    const bool with_body = c.method != "GET" && c.method != "DELETE";
    Headers headers = {{"Authorization", "Bearer secret"}};
    if (with_body) headers.emplace_back("Content-Type", "application/json");
    base::Result<HttpResponse> r = client().Do(
        {}, Request(c.method, "/to/" + std::to_string(c.status) + "/" + c.target,
                    with_body ? std::optional<std::string>("{}") : std::nullopt, headers));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, c.arrives_as);
    EXPECT_EQ(log[1].body, c.body_kept ? "{}" : "");
    EXPECT_EQ(log[1].header("Content-Type").has_value(), c.body_kept);
    EXPECT_EQ(log[1].header("Authorization").has_value(), c.authorization_kept);
  }
}

TEST_F(HttpTest, RedirectLimitsAndRefusals) {
  server_->Route("GET", "/hop/(\\d+)", [](const ServerRequest& r) {
    const int n = std::stoi(r.captures[0]);
    if (n == 0) return ServerReply::Json(200, "arrived");
    ServerReply reply = ServerReply::Json(302, "");
    reply.headers.emplace_back("Location", "/hop/" + std::to_string(n - 1));
    return reply;
  });
  server_->Route("GET", "/ftp", [](const ServerRequest&) {
    ServerReply reply = ServerReply::Json(302, "");
    reply.headers.emplace_back("Location", "ftp://127.0.0.1/file");
    return reply;
  });
  server_->Route("GET", "/multiple-choices", [](const ServerRequest&) {
    ServerReply reply = ServerReply::Json(300, "choose");
    reply.headers.emplace_back("Location", "/hundred");
    return reply;
  });

  base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hop/10"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "arrived");

  r = client().Do({}, Request("GET", "/hop/11"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_EQ(r.error().message(),
            "GET " + server_->base_url() + "/hop/11: stopped after 10 redirects");

  r = client().Do({}, Request("GET", "/ftp"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_NE(r.error().message().find("unsupported protocol scheme \"ftp\""), std::string::npos);

  // Secrets stay with the server they were meant for: no downgrade to plain http, and no
  // request body repeated to another host by a 307/308.
  server_->Route("*", "/insecure", [](const ServerRequest&) {
    ServerReply reply = ServerReply::Json(302, "");
    reply.headers.emplace_back("Location", "http://127.0.0.1:1/token");
    return reply;
  });
  server_->Route("POST", "/elsewhere", [this](const ServerRequest&) {
    ServerReply reply = ServerReply::Json(307, "");
    reply.headers.emplace_back("Location",
                               "https://localhost:" + std::to_string(server_->port()) + "/echo");
    return reply;
  });
  server_->ClearLog();
  r = client().Do({}, Request("GET", "/insecure"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_EQ(r.error().message(),
            "GET " + server_->base_url() + "/insecure: refusing a redirect from https to http");
  r = client().Do({}, Request("POST", "/elsewhere", std::optional<std::string>("client_secret=k")));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing to send the request body to another host"),
            std::string::npos);
  EXPECT_EQ(server_->requests().size(), 2u);  // neither redirect was followed

  r = client().Do({}, Request("GET", "/multiple-choices"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 300);
  EXPECT_EQ(r->body, "choose");
}

TEST_F(HttpTest, URLsThatCannotBeUsed) {
  const struct {
    std::string url;
    base::ErrorKind kind;
  } cases[] = {
      {"https://127.0.0.1:1/zones", base::ErrorKind::kTransport},  // nothing listens there
      {"https://127.0.0.1/a\nb", base::ErrorKind::kInvalidRequest},
      {"ftp://127.0.0.1/zones", base::ErrorKind::kTransport},
      {"/zones", base::ErrorKind::kTransport},
      {"", base::ErrorKind::kTransport},
      {"https://[::1/zones", base::ErrorKind::kInvalidRequest},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "GET";
    req.url = c.url;
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url << ": " << r.error().message();
  }
}

// A plain-http server on loopback that answers every connection with the same bytes, whatever was
// asked, and then closes it: for answers that the emulator does not make.
class CannedServer {
 public:
  // With `hold`, each connection stays open after the answer until the server is destroyed.
  explicit CannedServer(std::string answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (hold_) {
          held_.push_back(conn);
        } else {
          ::close(conn);
        }
      }
    });
  }
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int fd : held_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

 private:
  std::string answer_;
  bool hold_ = false;
  std::vector<int> held_;  // written by the server thread only until it is joined
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpTest, ReadsEveryWayOfFramingABody) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;note=x\r\nWiki\r\n5\r\npedia\r\n";
  const struct {
    const char* name;
    std::string answer;
    std::size_t max_body;
    long status;
    std::string body;
    bool capped;
  } cases[] = {
      {"chunked, with a trailer", chunked + "0\r\nX-Trailer: t\r\n\r\n", 100, 200, "Wikipedia",
       false},
      {"chunked, over the cap", chunked + "0\r\n\r\n", 6, 200, "Wikipe", true},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nuntil close", 100, 200,
       "until close", false},
      {"to the end of the connection, over the cap", "HTTP/1.1 200 OK\r\n\r\nuntil close", 5, 200,
       "until", true},
      {"length, over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nuntil close", 5, 200,
       "until", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 100, 200, "ok", false},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 100, 201,
       "ok", false},
  };
  for (const auto& c : cases) {
    CannedServer canned(c.answer);
    HttpRequest req;
    req.method = "GET";
    req.url = canned.url();
    req.max_body_bytes = c.max_body;
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->capped, c.capped) << c.name;
  }
}

// Answers that break the framing rules, as Go's client refuses them (its wording, with server
// text escaped where Go's would reach the terminal raw), beside the near misses it accepts.
TEST_F(HttpTest, RefusesAnswersThatBreakTheFramingRules) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string broken = "net/http: HTTP/1.x transport connection broken: ";
  std::string interims;
  for (int i = 0; i < 5; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    std::string error;  // empty: accepted with `body`
    std::string body{};
    long status = 0;
  } cases[] = {
      {"two different lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       broken + R"(http: message cannot contain multiple Content-Length headers; got ["5" "6"])"},
      {"the same length twice", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "",
       "hello", 200},
      {"a negative length", ok + "Content-Length: -1\r\n\r\nhello",
       broken + R"(bad Content-Length "-1")"},
      {"a length with a sign", ok + "Content-Length: +5\r\n\r\nhello",
       broken + R"(bad Content-Length "+5")"},
      {"a length over int64", ok + "Content-Length: 9223372036854775808\r\n\r\nhello",
       broken + R"(bad Content-Length "9223372036854775808")"},
      {"an empty length", ok + "Content-Length: \r\n\r\nhello",
       broken + R"(invalid empty Content-Length "")"},
      {"a length holding a NUL", ok + std::string("Content-Length: 5\0\r\n\r\nhello", 28),
       broken + R"(malformed MIME header line: Content-Length: 5\x00)"},
      {"a negative chunk size", chunked + "-1\r\nhello\r\n0\r\n\r\n",
       "invalid byte in chunk length"},
      {"a chunk size in C's hex", chunked + "0x5\r\nhello\r\n0\r\n\r\n",
       "invalid byte in chunk length"},
      {"a chunk size over 64 bits", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n",
       "http chunk length too large"},
      {"a chunk line without CR", chunked + "5\nhello\r\n0\r\n\r\n",
       "chunked line ends with bare LF"},
      {"chunk data longer than its size", chunked + "5\r\nhelloX0\r\n\r\n",
       "malformed chunked encoding"},
      {"a trailer that never ends", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n",
       "http: suspiciously long trailer after chunked body"},
      {"gzip, chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       broken + R"(unsupported transfer encoding: "gzip, chunked")"},
      {"two transfer encodings",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       broken + R"(too many transfer encodings: ["chunked" "chunked"])"},
      {"chunked in capitals", ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
       "hello", 200},
      {"chunked beside a length",
       ok + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
       "hello", 200},
      {"a transfer encoding in HTTP/1.0",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", "", "ok", 200},
      {"a space before the colon", ok + "Content-Length : 5\r\n\r\nhello",
       broken + "malformed MIME header line: Content-Length : 5"},
      {"a header without colon", ok + "NoColon\r\n\r\n",
       broken + R"(malformed MIME header: missing colon: "NoColon")"},
      {"a folded first header", ok + " X: y\r\n\r\n",
       broken + "malformed MIME header initial line:  X: y"},
      {"a folded header", ok + "X-A: a\r\n  b\r\nContent-Length: 2\r\n\r\nok", "", "ok", 200},
      {"a switch of protocols is final",
       "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
       "", 101},
      {"five interim answers", interims + ok + "Content-Length: 2\r\n\r\nok", "", "ok", 200},
      {"six interim answers", interims + "HTTP/1.1 100 Continue\r\n\r\n" + ok + "\r\n",
       broken + "net/http: too many 1xx informational responses"},
      {"a status that is not a number", "HTTP/1.1 2x0 OK\r\n\r\n",
       broken + R"(malformed HTTP status code "2x0")"},
      {"not HTTP", "garbage\r\n\r\n", broken + R"(malformed HTTP response "garbage")"},
      {"another protocol", "XTTP/1.1 200 OK\r\n\r\n",
       broken + R"(malformed HTTP version "XTTP/1.1")"},
      {"nothing", "", "EOF"},
      {"a head cut short", ok + "Content-",
       broken + R"(malformed MIME header: missing colon: "Content-")"},
      {"a head cut after a field", ok + "Content-Length: 2\r\n", broken + "unexpected EOF"},
      {"terminal controls in a header", ok + "X-Evil: \x1b[2J\r\n\r\n",
       broken + R"(malformed MIME header line: X-Evil: \x1b[2J)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer canned(c.answer);
    HttpRequest req;
    req.method = "GET";
    req.url = canned.url();
    base::Result<HttpResponse> r = client().Do({}, req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      continue;
    }
    ASSERT_FALSE(r.ok()) << r->body;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
    EXPECT_EQ(r.error().message(), "GET " + canned.url() + ": " + c.error);
  }
}

// A body ends complete, at the cap, or cut: by the peer's close ("unexpected EOF", or a normal end
// for a body that runs to the close) or by the deadline passing within it, which is the time-out
// whatever the framing.
TEST_F(HttpTest, ABodyCutShortIsAFailureWhateverItsFraming) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const struct {
    const char* framing;
    std::string partial;  // the answer up to a point inside the body
  } framings[] = {
      {"length", ok + "Content-Length: 10\r\n\r\nhello"},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\na\r\nhello"},
      {"chunked between chunks", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.framing);
    {
      CannedServer closes(f.partial);
      HttpRequest req;
      req.method = "GET";
      req.url = closes.url();
      base::Result<HttpResponse> r = client().Do({}, req);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
      EXPECT_EQ(r.error().message(), "GET " + req.url + ": unexpected EOF");
    }
    CannedServer stalls(f.partial, /*hold=*/true);
    HttpClient quick(300ms, Env());
    HttpRequest req;
    req.method = "GET";
    req.url = stalls.url();
    base::Result<HttpResponse> r = quick.Do({}, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout);
    EXPECT_EQ(r.error().message(),
              "GET " + req.url + ": time-out of 300 ms exceeded while reading the body");
  }
  // A body that runs to the close ends well there, and fails only by the deadline.
  CannedServer stalls(ok + "\r\nuntil close", /*hold=*/true);
  HttpClient quick(300ms, Env());
  HttpRequest req;
  req.method = "GET";
  req.url = stalls.url();
  base::Result<HttpResponse> r = quick.Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_EQ(r.error().message(),
            "GET " + req.url + ": time-out of 300 ms exceeded while reading the body");
}

// An https URL through an http proxy goes in a CONNECT tunnel; the certificate is still checked
// against the URL's host name, one that only the proxy reaches.
TEST_F(HttpTest, ReachesHttpsThroughAConnectTunnel) {
  twtest::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  SetEnv("HTTPS_PROXY", proxy.url());
  const std::string port = std::to_string(server_->port());
  HttpRequest req = Request("GET", "/hundred");
  req.url = "https://api.tidewarden.test:" + port + "/hundred";
  for (int i = 0; i < 2; ++i) {
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, std::string(100, 'x'));
  }
  // One tunnel, kept alive for the second exchange.
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{"api.tidewarden.test:" + port});
  EXPECT_EQ(server_->connections_accepted(), 1);

  // The tunnel leads to the same server, but its certificate does not hold this name.
  req.url = "https://elsewhere.test:" + port + "/hundred";
  base::Result<HttpResponse> r = client().Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << r.error().message();
  EXPECT_EQ(server_->requests().size(), 2u);
}

// Which certificates name which host: subjectAltName alone, whole left-most labels for a wildcard,
// IP addresses only in IP entries; refusals worded as Go's crypto/x509 words them. Names that
// resolve nowhere are reached through a CONNECT proxy; loopback addresses directly.
TEST_F(HttpTest, ChecksTheHostAgainstTheCertificateAsGoDoes) {
  twtest::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  SetEnv("HTTPS_PROXY", proxy.url());
  const struct {
    const char* name;
    std::string common_name, alt_names, host;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"the name only in the Common Name", "api.tidewarden.test", "", "api.tidewarden.test",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"the address only in the Common Name", "127.0.0.1", "", "127.0.0.1",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"another name in the Common Name", "other.test", "", "api.tidewarden.test",
       "x509: certificate is not valid for any names, but wanted to match api.tidewarden.test"},
      {"an address in a DNS entry", "x", "DNS:127.0.0.1", "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"a partial wildcard", "x", "DNS:api*.tidewarden.test", "api1.tidewarden.test",
       "x509: certificate is valid for api*.tidewarden.test, not api1.tidewarden.test"},
      {"a wildcard over one label", "x", "DNS:*.tidewarden.test", "api.tidewarden.test", ""},
      {"a wildcard over two labels", "x", "DNS:*.tidewarden.test", "a.b.tidewarden.test",
       "x509: certificate is valid for *.tidewarden.test, not a.b.tidewarden.test"},
      {"a good name", "other.test", "DNS:other.test,DNS:API.tidewarden.test", "api.tidewarden.test",
       ""},
      {"another name", "api.tidewarden.test", "DNS:a.test,DNS:b.test", "api.tidewarden.test",
       "x509: certificate is valid for a.test, b.test, not api.tidewarden.test"},
      {"a good address", "x", "IP:127.0.0.1", "127.0.0.1", ""},
      {"another address", "x", "IP:10.0.0.1,IP:::1", "127.0.0.1",
       "x509: certificate is valid for 10.0.0.1, ::1, not 127.0.0.1"},
      {"a name with only addresses", "localhost", "IP:127.0.0.1", "localhost",
       "x509: certificate is not valid for any names, but wanted to match localhost"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert, key;
    ASSERT_TRUE(ca_->IssueServerCert("names" + std::to_string(++n), c.common_name, c.alt_names,
                                     &cert, &key));
    HttpServer server(HttpServerOptions{.tls = TlsConfig{cert, key}});
    ASSERT_TRUE(server.Start());
    server.Route("GET", "/", [](const ServerRequest&) { return ServerReply::Json(200, "{}"); });
    HttpRequest req;
    req.method = "GET";
    req.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    base::Result<HttpResponse> r = client().Do({}, req);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
    EXPECT_EQ(r.error().message(),
              "GET " + req.url + ": tls: failed to verify certificate: " + c.refusal);
    EXPECT_TRUE(server.requests().empty());
  }
}

// A server that asks to renegotiate (TLS 1.2) before its answer loses the connection, as with
// Go's client: renegotiation would let the peer change the session's keys and identity midway.
TEST_F(HttpTest, RefusesToRenegotiate) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, ca_->server_cert_file().c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, ca_->server_key_file().c_str(), SSL_FILETYPE_PEM), 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);  // sends the HelloRequest
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  });
  HttpRequest req;
  req.method = "GET";
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  base::Result<HttpResponse> r = client().Do({}, req);
  server.join();
  ::close(listener);
  SSL_CTX_free(ctx);
  ASSERT_FALSE(r.ok()) << r->body;
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_EQ(r.error().message(), "GET " + req.url + ": local error: tls: no renegotiation");
}

// A password in a URL never reaches an error: neither the request's nor a proxy variable's, even
// when that does not parse (Go's own text would quote it there).
TEST_F(HttpTest, ErrorsQuoteNoPassword) {
  HttpRequest req;
  req.method = "GET";
  req.url = "https://user:s3cret@127.0.0.1:1/x";
  base::Result<HttpResponse> r = client().Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "GET https://user:xxxxx@127.0.0.1:1/x: dial tcp 127.0.0.1:1: connect: connection "
            "refused");

  SetEnv("HTTPS_PROXY", "http://user:s3cret@[::1");
  HttpClient with_proxy(30s, Env());
  req.url = "https://api.tidewarden.test:1/x";
  r = with_proxy.Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
  EXPECT_EQ(r.error().message(),
            "GET https://api.tidewarden.test:1/x: proxyconnect tcp: invalid proxy address "
            R"("http://user:xxxxx@[::1": parse "http://user:xxxxx@[::1": missing ']' in host)");

  req.url = "https://user:s3cret@[::1/x";
  r = with_proxy.Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidRequest);
  EXPECT_EQ(r.error().message(), R"(parse "https://user:xxxxx@[::1/x": missing ']' in host)");
}

// A proxy is reached over plain HTTP only (the README says so); any other scheme fails before a
// byte goes out, rather than sending the request around the proxy the user asked for.
TEST_F(HttpTest, RefusesAProxyReachedOtherThanOverHttp) {
  const std::string port = std::to_string(server_->port());
  for (const char* proxy : {"https://proxy.example.test:3128", "socks5://127.0.0.1:1080"}) {
    SetEnv("HTTPS_PROXY", proxy);
    client_.reset();
    HttpRequest req = Request("GET", "/hundred");
    req.url = "https://api.tidewarden.test:" + port + "/hundred";
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_FALSE(r.ok()) << proxy;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport) << proxy;
    EXPECT_NE(r.error().message().find("unsupported proxy scheme"), std::string::npos)
        << r.error().message();
  }
  EXPECT_TRUE(server_->requests().empty());
}

// Only a 200 answer to CONNECT opens a tunnel; any other status, 2xx or not, fails the dial with
// the status text, before anything of the request goes out.
TEST_F(HttpTest, AProxysConnectAnsweredOtherThan200FailsTheDial) {
  const struct {
    std::string answer;
    std::string why;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\n\r\n", "proxyconnect tcp: Created"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxyconnect tcp: No Content"},
      {"HTTP/1.1 299 Tunnel Maybe\r\nContent-Length: 0\r\n\r\n", "proxyconnect tcp: Tunnel Maybe"},
      {"HTTP/1.0 202\r\n\r\n", "proxyconnect tcp: unknown status code"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxyconnect tcp: Proxy Authentication Required"},
      {"HTTP/1.1 502 Bad\x01Gateway\r\n\r\n", "proxyconnect tcp: Bad\\x01Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CannedServer proxy(c.answer);
    SetEnv("HTTPS_PROXY", proxy.url());
    client_.reset();
    HttpRequest req = Request("GET", "/hundred");
    req.url = "https://api.tidewarden.test:" + std::to_string(server_->port()) + "/hundred";
    base::Result<HttpResponse> r = client().Do({}, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTransport);
    EXPECT_EQ(r.error().message(), "GET " + req.url + ": " + c.why);
  }
  EXPECT_TRUE(server_->requests().empty());
}

// A listener whose accept queue is full and never drained: the kernel drops the SYN of every
// further connect to it, which then hangs as towards a black-holed address, without a packet
// leaving the machine.
class BlackHole {
 public:
  BlackHole() = default;
  ~BlackHole() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // False where `address` cannot be listened on (no IPv6, say).
  bool Start(const std::string& address, int port) {
    std::optional<SocketAddress> e =
        resolve_internal::ParseIPLiteral(address, static_cast<std::uint16_t>(port));
    if (!e) return false;
    const auto* sa = reinterpret_cast<const sockaddr*>(&e->address);
    listener_ = ::socket(e->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, sa, e->length) != 0 || ::listen(listener_, 0) != 0) {
      return false;
    }
    // A backlog of 0 holds one connection; once it is queued, the queue is full.
    filler_ = ::socket(e->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, sa, e->length) != 0) return false;
    pollfd queued{listener_, POLLIN, 0};
    return ::poll(&queued, 1, 10000) == 1;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
};

// Waits (at most 10 s) until the kernel lists a TCP connection from this machine in SYN_SENT
// towards `address` (as /proc/net/tcp writes it: 127.0.0.2 is 0200007F) and `port`.
bool SynSentTo(const std::string& address, int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "%s:%04X", address.c_str(), port);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      if (rem == remote && state == "02") return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(DialShare, GivesEachAddressItsShareButAtLeastTwoSeconds) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds left;
    std::size_t addresses;
    milliseconds want;
  } cases[] = {
      {milliseconds(30000), 1, milliseconds(30000)}, {milliseconds(30000), 3, milliseconds(10000)},
      {milliseconds(5000), 3, milliseconds(2000)},   {milliseconds(1500), 2, milliseconds(1500)},
      {milliseconds(4000), 2, milliseconds(2000)},   {milliseconds(0), 2, milliseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::DialShare(c.left, c.addresses), c.want)
        << c.left.count() << " ms for " << c.addresses;
  }
}

// A host's addresses are tried with a share of the time left each, and the other address family
// is raced from 300 ms on: an address whose connects hang no longer costs the whole time-out, nor
// keeps a working address from being tried.
TEST_F(HttpTest, DialsEachAddressWithItsShareOfTheTimeAndRacesTheOtherFamily) {
  CannedServer works("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string port = std::to_string(works.port());
  BlackHole hole4, hole6;
  ASSERT_TRUE(hole4.Start("127.0.0.2", works.port()));
  const bool has_ipv6 = hole6.Start("::1", works.port());
  const struct {
    std::string name;
    std::vector<std::string> addresses;  // in /etc/hosts order (which is kept here)
    std::chrono::milliseconds timeout;
    bool needs_ipv6;
    std::string why;  // empty: the answer comes
    base::ErrorKind kind;
  } cases[] = {
      {"a hung address, then one that answers",
       {"127.0.0.2", "127.0.0.1"},
       4s,
       false,
       "",
       base::ErrorKind::kTransport},
      {"a refusing address, then one that answers",
       {"127.0.0.3", "127.0.0.1"},
       30s,
       false,
       "",
       base::ErrorKind::kTransport},
      {"the other family answers while the first hangs",
       {"::1", "127.0.0.1"},
       60s,
       true,
       "",
       base::ErrorKind::kTransport},
      {"every address refuses: the first one's error",
       {"127.0.0.3", "127.0.0.4"},
       30s,
       false,
       "dial tcp 127.0.0.3:" + port + ": connect: connection refused",
       base::ErrorKind::kTransport},
      {"a hung address's share ends, and its error is the one kept",
       {"127.0.0.2", "127.0.0.3"},
       4s,
       false,
       "dial tcp 127.0.0.2:" + port + ": i/o timeout",
       base::ErrorKind::kTransport},
      {"hung until the time-out",
       {"127.0.0.2"},
       300ms,
       false,
       "time-out of 300 ms exceeded while awaiting headers",
       base::ErrorKind::kTimeout},
  };
  twtest::TempDir dir("tw-dial");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_ipv6 && !has_ipv6) {
      std::printf("skipped \"%s\": no IPv6 loopback\n", c.name.c_str());
      continue;
    }
    std::string hosts;
    for (const std::string& a : c.addresses) hosts += a + " api.dial.test\n";
    const std::string file = "hosts" + std::to_string(++n);
    HttpClient client(c.timeout, Env(),
                      ResolverConfig{.resolv_conf = dir.Write("resolv.conf", "").string(),
                                     .hosts = dir.Write(file, hosts).string()});
    HttpRequest req;
    req.method = "GET";
    req.url = "http://api.dial.test:" + port + "/";
    base::Result<HttpResponse> r = client.Do({}, req);
    if (c.why.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), "GET " + req.url + ": " + c.why);
    }
  }

  // A stop ends a dial at once, also one that would hang: the stop comes once the kernel shows
  // the connection waiting for its SYN's answer.
  HttpClient client(
      60s, Env(),
      ResolverConfig{.resolv_conf = dir.Write("resolv.conf", "").string(),
                     .hosts = dir.Write("hosts.stop", "127.0.0.2 api.dial.test\n").string()});
  HttpRequest req;
  req.method = "GET";
  req.url = "http://api.dial.test:" + port + "/";
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return client.Do(stop.get_token(), req); });
  ASSERT_TRUE(SynSentTo("0200007F", works.port())) << "no connect to 127.0.0.2 under way";
  stop.request_stop();
  base::Result<HttpResponse> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << r.error().message();
}

// Server text in a message: controls escaped (C0, DEL, C1, and bytes that are not UTF-8), all
// else as it came.
TEST(EscapeControlCharacters, LeavesOrdinaryTextAlone) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"project_not_found", "project_not_found"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \"q\" back\\slash",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \"q\" back\\slash"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"a\nError: forged\r\tb\a\b\v\f", "a\\nError: forged\\r\\tb\\a\\b\\v\\f"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.shown) << c.text;
}

TEST(ProxyForURL, FollowsTheEnvironment) {
  const struct {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  } cases[] = {
      {{}, "https://api.example.com/x", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://api.example.com/x", "http://proxy:3128"},
      {{{"https_proxy", "https://p:1"}}, "https://api.example.com/x", "https://p:1"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}}, "https://h/", "http://a:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://api.example.com/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example.com/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:80/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://a.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://notexample.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "https://b.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other, 10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443/",
       ""},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyForURL(c.url, getenv), c.proxy) << c.url;
  }
}

TEST_F(HttpTest, UsesTheProxyFromTheEnvironment) {
  HttpServer proxy(HttpServerOptions{});
  ASSERT_TRUE(proxy.Start());
  SetEnv("HTTP_PROXY", proxy.base_url());
  // Loopback is always reached directly, even with a proxy that does not exist.
  SetEnv("HTTPS_PROXY", "http://127.0.0.1:1");

  base::Result<HttpResponse> r = client().Do({}, Request("GET", "/hundred"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  HttpRequest req;
  req.method = "GET";
  req.url = "http://api.example.invalid/zones";
  r = client().Do({}, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://api.example.invalid/zones");
}

}  // namespace
}  // namespace tfplugin::net
