// The server's admission of new connections (ServerOptions::admit): a connection turned away is
// closed before a byte of it is read, costs no handshake, and reaches on_failure with its
// reason; admitted ones are served as before.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "h2_test_util.h"

namespace h2test {
namespace {

h2::MethodTable AdmissionEchoMethods() {
  h2::MethodTable methods;
  methods.AddUnary("/test.Echo/Unary",
                   [](h2::ServerCall&, std::string_view request, std::string* response) {
                     *response = request;
                     return h2::GrpcStatus::Ok();
                   });
  return methods;
}

// Connects, sends a whole ClientHello and reads until the server closes: true when it closed
// without a byte of answer, within 10 s.
bool ClosedWithoutAnswer(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The close may come before the hello has left: then the send fails, and the read says so.
    [[maybe_unused]] ssize_t sent =
        ::send(fd, ClientHello().data(), ClientHello().size(), MSG_NOSIGNAL);
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    closed = n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
  ::close(fd);
  return closed;
}

TEST(ServerAdmissionTest, TurnedAwayBeforeAnyHandshakeAndReportedWithTheirReason) {
  Credentials credentials = Credentials::Make();
  auto verdict = std::make_shared<std::atomic<h2::Admission>>(h2::Admission::kAdmit);
  auto asked = std::make_shared<std::atomic<int>>(0);
  struct Heard {
    std::mutex mu;
    std::vector<h2::FailureReport> reports;
  };
  auto heard = std::make_shared<Heard>();
  h2::ServerOptions options;
  options.tls = credentials.server;
  options.admit = [verdict, asked](int fd) {
    // Asked with the accepted connection itself, before the server has read from it.
    int pending = -1;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return h2::Admission::kAdmit;
    ++*asked;
    return verdict->load();
  };
  options.on_failure = [heard](const h2::FailureReport& report) {
    std::lock_guard lock(heard->mu);
    heard->reports.push_back(report);
  };
  auto started = h2::Server::Start(AdmissionEchoMethods(), options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<h2::Server> server = std::move(started).value();

  struct Case {
    const char* name;
    h2::Admission verdict;
    const char* reason;
  } cases[] = {
      {"another user", h2::Admission::kOtherUser, "connection refused: another user"},
      {"a peer already gone", h2::Admission::kPeerClosed,
       "connection refused: the peer had closed its socket"},
  };
  size_t turned_away = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verdict->store(c.verdict);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ClosedWithoutAnswer(server->port()));
    turned_away += 3;
    h2::ServerStats stats = server->stats();
    EXPECT_EQ(stats.turned_away, turned_away);
    EXPECT_EQ(stats.accepted, 0u);
    EXPECT_EQ(stats.handshake_failures, 0u);
    EXPECT_EQ(stats.last_failure, c.reason);
  }

  // Admitted again, the real client is served as ever.
  verdict->store(h2::Admission::kAdmit);
  auto channel = Dial(server->port(), credentials.ca.get(), &credentials.client);
  std::string response;
  auto context = Context(10s);
  grpc::Status status = Unary(channel, "/test.Echo/Unary", "in", &response, context.get());
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response, "in");
  EXPECT_GE(server->stats().accepted, 1u);
  EXPECT_EQ(asked->load(), static_cast<int>(turned_away + server->stats().accepted));

  server->Shutdown(0ms);
  std::lock_guard lock(heard->mu);
  // The first refusal at once, the others counted into the report left when serving ended.
  ASSERT_EQ(heard->reports.size(), 2u);
  EXPECT_EQ(heard->reports[0].reason, "connection refused: another user");
  EXPECT_EQ(heard->reports[0].count + heard->reports[1].count, turned_away);
  EXPECT_EQ(heard->reports[1].reason, "connection refused: the peer had closed its socket");
}

}  // namespace
}  // namespace h2test
