#include "plugin/peer_owner.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#endif

namespace tfplugin::plugin {

#ifdef __linux__
namespace {

// TCP's LISTEN state as the kernel numbers it (include/net/tcp_states.h).
constexpr uint8_t kTcpListen = 10;

struct Endpoints {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

// Fills one end of a socket id from a socket address of the id's family.
void Put(const sockaddr_storage& address, __be16* port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    *port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// The kernel's record of the TCP socket whose own end is `local` and whose other end is
// `remote`; nullopt when it has none.
base::Result<std::optional<inet_diag_msg>> Query(const sockaddr_storage& local,
                                                 const sockaddr_storage& remote) {
  int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) {
    return base::Error{std::string("socket diagnostics: ") + std::strerror(errno)};
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its id, not a dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<uint8_t>(local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  Put(local, &request.body.id.idiag_sport, request.body.id.idiag_src);
  Put(remote, &request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  // The kernel answers a lookup by id while it takes the request, so the answer is queued by
  // the time sendto returns and the read never has to wait.
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = ::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel);
  if (n == static_cast<ssize_t>(sizeof request)) {
    n = ::recv(netlink, answer, sizeof answer, MSG_DONTWAIT);
  } else if (n >= 0) {
    n = -1;
    errno = EMSGSIZE;  // a datagram socket sends all or nothing; never seen
  }
  const int read_errno = errno;
  ::close(netlink);
  if (n < 0) return base::Error{std::string("socket diagnostics: ") + std::strerror(read_errno)};

  int length = static_cast<int>(n);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      // No such socket, or no TCP diagnostics at all: the caller tells them apart.
      if (error == ENOENT) return std::optional<inet_diag_msg>();
      return base::Error{std::string("socket diagnostics: ") + std::strerror(error)};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    inet_diag_msg record;
    std::memcpy(&record, NLMSG_DATA(header), sizeof record);
    // A lookup that finds no connection falls back on a listener of the same address and port;
    // only the connection itself answers the question. (Addresses are not compared: the kernel
    // matched them, and an IPv6 socket reports an IPv4 peer in its mapped form.)
    const inet_diag_sockid& want = request.body.id;
    if (record.idiag_state == kTcpListen || record.id.idiag_sport != want.idiag_sport ||
        record.id.idiag_dport != want.idiag_dport) {
      return std::optional<inet_diag_msg>();
    }
    return std::optional<inet_diag_msg>(record);
  }
  return base::Error{"socket diagnostics: an answer without a record"};
}

}  // namespace

base::Result<PeerOwner> FindPeerOwner(int fd) {
  Endpoints ends;
  socklen_t length = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) {
    return base::Error{std::string("getsockname: ") + std::strerror(errno)};
  }
  length = sizeof ends.remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) {
    // A connection the peer reset before it was accepted has no other end left.
    if (errno == ENOTCONN) return PeerOwner{.held = false};
    return base::Error{std::string("getpeername: ") + std::strerror(errno)};
  }
  if ((ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6) ||
      ends.remote.ss_family != ends.local.ss_family) {
    return base::Error{"not an IP connection"};
  }
  // The peer's socket has our remote end as its own.
  base::Result<std::optional<inet_diag_msg>> peer = Query(ends.remote, ends.local);
  if (!peer.ok()) return peer.error();
  if (peer.value()) {
    // The kernel reports no owner (0) and no inode for a socket no process holds any more.
    if (peer.value()->idiag_inode == 0) return PeerOwner{.held = false};
    return PeerOwner{.held = true, .uid = peer.value()->idiag_uid};
  }
  // "No entry" is also what a kernel without TCP diagnostics says. If it knows our own end,
  // the peer's socket is gone (reset, or its TIME_WAIT over).
  base::Result<std::optional<inet_diag_msg>> own = Query(ends.local, ends.remote);
  if (!own.ok()) return own.error();
  if (own.value()) return PeerOwner{.held = false};
  return base::Error{"socket diagnostics: no entry for the connection (no TCP diagnostics?)"};
}

#else

base::Result<PeerOwner> FindPeerOwner(int) {
  return base::Error{"no socket diagnostics on this system"};
}

#endif

}  // namespace tfplugin::plugin
