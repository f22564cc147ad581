#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace twtest {

namespace {

// Returns a connected socket that the caller must close, or -1 when either the socket or the
// connection fails.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConnectProxy::~ConnectProxy() { Stop(); }

bool ConnectProxy::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void ConnectProxy::Stop() {
  // Only the first call does the work, so the destructor can follow an explicit Stop().
  if (stopping_.exchange(true)) return;
  // The shutdown wakes the blocked accept4. The close waits until the threads are joined, so that
  // the descriptor number cannot be reused while the acceptor still holds it.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each takes mu_ on its way out
    // and would deadlock against a holder that joins it.
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connects_;
}

void ConnectProxy::Accept() {
  while (!stopping_) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // shut down by Stop()
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(client);
      return;
    }
    open_fds_.push_back(client);
    tunnels_.emplace_back([this, client] { Tunnel(client); });
  }
}

void ConnectProxy::Tunnel(int client) {
  int upstream = -1;
  auto forget = [&](int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };
  // The request head; a CONNECT carries no body, so nothing of the tunnel is read with it.
  std::string head;
  char c;
  // Reading byte by byte stops exactly at the blank line; the size limit ends a head that has
  // none.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
         recv(client, &c, 1, 0) == 1) {
    head += c;
  }
  const size_t space = head.find(' ');
  const size_t second = head.find(' ', space + 1);
  const std::string method = head.substr(0, space);
  // For "CONNECT api.tidewarden.test:443 HTTP/1.1" the spaces are at 7 and 31, giving the 23
  // characters from index 8.
  const std::string target =
      space == std::string::npos ? "" : head.substr(space + 1, second - space - 1);
  const size_t colon = target.rfind(':');
  if (method == "CONNECT" && colon != std::string::npos) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      connects_.push_back(target);
    }
    upstream = ConnectLoopback(std::atoi(target.c_str() + colon + 1));
  }
  if (upstream < 0) {
    const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, refusal, sizeof refusal - 1);
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(upstream);
      // Stop() may have shut the others down already; this one would keep the tunnel open.
      if (stopping_) shutdown(upstream, SHUT_RDWR);
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = SendAll(client, ok, sizeof ok - 1);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    while (open && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        // 1 - i is the opposite socket. End of stream or an error on either side closes the whole
        // tunnel; there is no half-closed state.
        open = n > 0 && SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
    }
    // Taken off the list before the close, or Stop() could shut down an unrelated socket that got
    // the same number.
    forget(upstream);
    close(upstream);
  }
  forget(client);
  close(client);
}

}  // namespace twtest
