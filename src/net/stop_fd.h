// A descriptor that becomes readable once a stop is requested, so that a poll loop watching it
// beside its sockets ends a wait at once instead of sleeping out its time-out.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace tfplugin::net::internal {

class StopFd {
 public:
  explicit StopFd(const std::stop_token& stop) : stop_possible_(stop.stop_possible()) {
    if (!stop_possible_) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) callback_.emplace(stop, Wake{fd_});
  }
  ~StopFd() {
    callback_.reset();  // waits for a running callback, so the eventfd outlives it
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;

  // -1 when no stop can come, or no eventfd could be made.
  int fd() const { return fd_; }
  // `wait_ms`, shortened to 50 ms when a stop can come but no eventfd could be made, so that the
  // loop still looks at the stop now and then.
  long long Cap(long long wait_ms) const {
    return fd_ < 0 && stop_possible_ ? std::min<long long>(wait_ms, 50) : wait_ms;
  }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };

  bool stop_possible_;
  int fd_ = -1;
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace tfplugin::net::internal
