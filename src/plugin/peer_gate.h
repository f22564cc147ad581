// Who may connect to the plugin's port. Go's plugins listen on a Unix socket in a private
// directory, so that no other user can reach them; ours is a TCP port on 127.0.0.1, which every
// user can reach, so the same property is had by asking the kernel who is at the other end.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/error.h"
#include "plugin/h2/h2_server.h"
#include "plugin/log.h"
#include "plugin/peer_owner.h"

namespace tfplugin::plugin {

// Admits connections whose peer belongs to the user that runs the plugin or to root, and turns
// away other users' and those whose peer has already closed its socket. Where the kernel cannot
// tell, the connection is admitted and only the transport's bounds hold it; the first time, the
// log says so. For ServerOptions::admit: used from the server's I/O thread only.
class PeerGate {
 public:
  using Lookup = std::function<base::Result<PeerOwner>(int fd)>;

  // `log` must outlive the gate.
  PeerGate(Lookup lookup, uint32_t own_uid, const Logger* log)
      : lookup_(std::move(lookup)), own_uid_(own_uid), log_(log) {}

  h2::Admission Admit(int fd);

 private:
  const Lookup lookup_;
  const uint32_t own_uid_;
  const Logger* const log_;
  bool said_unknown_ = false;
};

}  // namespace tfplugin::plugin
