// A forward proxy for HTTPS on loopback: it answers CONNECT host:port by opening a tunnel to
// 127.0.0.1:port whatever the host, so a client can reach a name that resolves nowhere (such as
// api.tidewarden.test) only through the proxy. It logs each CONNECT target.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

// Thread-safe. The destructor closes every tunnel and joins the threads.
class ConnectProxy {
 public:
  ConnectProxy() = default;
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Listens on 127.0.0.1 and a free port. False if it cannot.
  bool Start();
  void Stop();

  std::string url() const;  // "http://127.0.0.1:PORT"
  // The targets of the CONNECT requests so far ("api.tidewarden.test:443"), oldest first.
  std::vector<std::string> connects() const;

 private:
  void Accept();
  void Tunnel(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> connects_;
  std::vector<int> open_fds_;
  std::vector<std::thread> tunnels_;
};

}  // namespace twtest
