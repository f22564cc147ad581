// Who holds the socket at the other end of a local TCP connection, as the kernel tells it. The
// plugin's loopback port is open to every user of the machine; this is what lets it turn other
// users away before it reads a byte of theirs. The only operating-system-specific code of the
// port's admission lives behind this one function.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tfplugin::plugin {

struct PeerOwner {
  // False when no process holds the peer's socket any more (closed, or waiting out TIME_WAIT):
  // nothing could read an answer, and the kernel keeps no owner for such a socket, so `uid`
  // means nothing then.
  bool held = true;
  uint32_t uid = 0;
};

// The owner of the socket at the other end of `fd`, a connected TCP socket (IPv4 or IPv6) whose
// peer is in this process's network namespace, as the kernel's socket diagnostics report it
// (Linux: NETLINK_SOCK_DIAG, looked up by the connection's exact addresses and ports). An error
// when the kernel cannot tell: no socket diagnostics on this system or in this sandbox, a
// refusal, or no entry for the connection. Never blocks. Thread-safe.
base::Result<PeerOwner> FindPeerOwner(int fd);

}  // namespace tfplugin::plugin
