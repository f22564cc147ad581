// Writing to file descriptors and probing loopback ports.
#pragma once

#include <string_view>

namespace tfplugin::base {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns false when a write
// fails; what was written by then stays written.
bool WriteAll(int fd, std::string_view data);

// Whether a TCP listener could bind 127.0.0.1:`port` now. Binds with SO_REUSEADDR as gRPC and
// most servers do, so a port held only by closing connections counts as free while one another
// socket listens on does not. True when no socket can be made at all: the caller's own bind
// will report the real failure.
bool LoopbackPortLooksFree(int port);

// A TCP socket listening on an ephemeral 127.0.0.1 port for as long as it lives: a port known to
// be taken. Not copyable.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The listening port; 0 if the socket could not be set up.
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tfplugin::base
