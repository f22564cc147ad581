// Who is at the other end of a loopback connection, as the kernel tells it, and the gate that
// admits the plugin's own user and root to its port: real loopback pairs (ours, another user's
// when the test may become one, a peer that has closed) and the gate's answers to each kind of
// lookup, a lookup that fails included.
#include "plugin/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "plugin/log.h"
#include "plugin/peer_gate.h"

namespace tfplugin::plugin {
namespace {

// A listening socket on a loopback address of `family`, port chosen by the kernel; -1 when the
// machine has no such address.
int ListenOn(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where `listener` can be reached from a socket of `family` (an IPv4 listener from IPv6 through
// its mapped address, as dual-stack clients such as gRPC's connect).
sockaddr_storage Target(int listener, int family, socklen_t* length) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  if (bound.ss_family == family) {
    *length = size;
    return bound;
  }
  sockaddr_storage mapped{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(mapped);
  const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = in.sin_port;
  in6.sin6_addr.s6_addr[10] = 0xff;
  in6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
  *length = sizeof in6;
  return mapped;
}

int ConnectTo(int listener, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_storage target = Target(listener, family, &length);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FindPeerOwnerTest, BothEndsOfOurOwnLoopbackConnectionsAreOurs) {
  struct Case {
    const char* name;
    int listener_family;
    int client_family;
  } cases[] = {
      {"IPv4", AF_INET, AF_INET},
      {"an IPv6 client on an IPv4 listener (mapped address)", AF_INET, AF_INET6},
      {"IPv6", AF_INET6, AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = ListenOn(c.listener_family);
    if (listener < 0) {
      std::printf("%s: no loopback address of that family here, not tried\n", c.name);
      continue;
    }
    int client = ConnectTo(listener, c.client_family);
    ASSERT_GE(client, 0) << std::strerror(errno);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    for (int fd : {accepted, client}) {
      base::Result<PeerOwner> owner = FindPeerOwner(fd);
      ASSERT_TRUE(owner.ok()) << owner.error().message();
      EXPECT_TRUE(owner->held);
      EXPECT_EQ(owner->uid, ::geteuid());
    }
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
}

TEST(FindPeerOwnerTest, APeerThatClosedOrResetIsHeldByNoOne) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    int listener = ListenOn(AF_INET);
    ASSERT_GE(listener, 0);
    int client = ConnectTo(listener, AF_INET);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "hello", 5, MSG_NOSIGNAL), 5);  // it spoke, then went away
    if (reset) {
      linger abort{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(client);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    base::Result<PeerOwner> owner = FindPeerOwner(accepted);
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_FALSE(owner->held);
    ::close(accepted);
    ::close(listener);
  }
}

TEST(FindPeerOwnerTest, WhatIsNotATcpConnectionCannotBeTold) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  struct Case {
    const char* name;
    int fd;
  } cases[] = {
      {"a Unix socket", pair[0]},
      {"a pipe", pipe_ends[0]},
      {"a closed descriptor", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FindPeerOwner(c.fd).ok());
  }
  for (int fd : {pair[0], pair[1], pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// A connection from a process of user `nobody`: a child that becomes it right after the fork
// (system calls only, as the parent has threads) connects, and stays until told to go.
TEST(FindPeerOwnerTest, AnotherUsersSocketIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open a socket as another user";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int listener = ListenOn(AF_INET);
  ASSERT_GE(listener, 0);
  socklen_t length = 0;
  const sockaddr_storage target = Target(listener, AF_INET, &length);
  int ready[2];  // the child: "connected" (a byte) or its failure (end of file)
  int go[2];     // the parent: end of file when the child may exit
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(2);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
      ::_exit(3);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    [[maybe_unused]] ssize_t n = ::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  const bool connected = ::read(ready[0], &byte, 1) == 1;
  int accepted = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  std::optional<base::Result<PeerOwner>> owner;
  if (accepted >= 0) owner.emplace(FindPeerOwner(accepted));
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
  ASSERT_TRUE(connected) << "the child could not connect as nobody (status " << status << ")";
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(owner->ok()) << owner->error().message();
  EXPECT_TRUE(owner->value().held);
  EXPECT_EQ(owner->value().uid, uid);
}

// The gate's answer to each thing the lookup can say, and the one log record when it cannot tell.
TEST(PeerGateTest, AdmitsItsOwnUserAndRootAndSaysOnceWhenItCannotTell) {
  constexpr uint32_t kOwn = 1000;
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  Logger log(log_pipe[1], "plugin");
  std::optional<base::Result<PeerOwner>> next;
  PeerGate gate([&](int) { return *next; }, kOwn, &log);
  struct Case {
    const char* name;
    base::Result<PeerOwner> lookup;
    h2::Admission expected;
  } cases[] = {
      {"our own user", PeerOwner{.held = true, .uid = kOwn}, h2::Admission::kAdmit},
      {"root", PeerOwner{.held = true, .uid = 0}, h2::Admission::kAdmit},
      {"another user", PeerOwner{.held = true, .uid = 65534}, h2::Admission::kOtherUser},
      {"the user next to ours", PeerOwner{.held = true, .uid = kOwn + 1},
       h2::Admission::kOtherUser},
      {"a peer socket no one holds", PeerOwner{.held = false, .uid = 0},
       h2::Admission::kPeerClosed},
      {"no socket diagnostics", base::Error{"socket diagnostics: Protocol not supported"},
       h2::Admission::kAdmit},
      {"a refusal, later", base::Error{"socket diagnostics: Permission denied"},
       h2::Admission::kAdmit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next.emplace(c.lookup);
    EXPECT_EQ(gate.Admit(7), c.expected);
  }
  ::close(log_pipe[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(log_pipe[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(log_pipe[0]);
  size_t lines = 0;
  for (char ch : written) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << written;
  EXPECT_NE(written.find("cannot tell who owns connections to the plugin port"), std::string::npos)
      << written;
  EXPECT_NE(written.find("Protocol not supported"), std::string::npos) << written;
}

}  // namespace
}  // namespace tfplugin::plugin
