// An HTTP server's answer as the client reads it: the bytes come from a server on loopback that
// answers one GET with them and closes the connection. Every Location header is renamed first,
// so that no input sends the client anywhere but back to that server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/http.h"

namespace {

int Listener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Answers one connection with `answer`, once the request's head is in.
void Serve(int listener, const std::string& answer) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace net = tfplugin::net;
  static int port = 0;
  static const int listener = Listener(&port);
  std::string answer(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i + 8 <= answer.size(); ++i) {
    if ((answer[i] | 0x20) == 'l' && (answer[i + 1] | 0x20) == 'o' &&
        (answer[i + 2] | 0x20) == 'c' && (answer[i + 3] | 0x20) == 'a') {
      answer[i + 1] = 'x';  // "location" is never a header name then
    }
  }
  std::thread server(Serve, listener, answer);
  net::HttpClient client(std::chrono::seconds(5));
  net::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.max_body_bytes = 1024;
  tfplugin::base::Result<net::HttpResponse> r = client.Do({}, request);
  server.join();
  if (r.ok()) {
    if (r->status < 100 || r->status > 999 || r->body.size() > request.max_body_bytes) std::abort();
  } else if (r.error().kind() != tfplugin::base::ErrorKind::kTransport) {
    std::abort();  // nothing here cancels, times out or is an unusable request
  }
  return 0;
}
