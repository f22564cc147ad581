#include "plugin/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tfplugin::plugin {
namespace {

// The handler can only reach the watcher through process-wide state: the write end of its
// pipe (one byte per signal) and the disposition to restore afterwards.
std::atomic<int> g_signal_pipe{-1};
struct sigaction g_previous;

constexpr char kSignalByte = 1;
constexpr char kStopByte = 0;

extern "C" void OnSigint(int) {
  int saved_errno = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char byte = kSignalByte;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void InterruptWatcher::Run() {
  thread_ = std::thread([this] { Loop(); });
}

base::Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Install(Callback on_interrupt) {
  std::unique_ptr<InterruptWatcher> w(new InterruptWatcher());
  w->on_interrupt_ = std::move(on_interrupt);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error{std::string("creating the signal pipe failed: ") + std::strerror(errno)};
  }
  // A burst of signals must never block the handler; bytes beyond the pipe's size are lost.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  w->pipe_read_ = fds[0];
  w->pipe_write_ = fds[1];
  g_signal_pipe.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &g_previous) != 0) {
    g_signal_pipe.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    w->pipe_read_ = w->pipe_write_ = -1;
    return base::Error{std::string("installing the interrupt handler failed: ") +
                       std::strerror(errno)};
  }
  return w;
}

InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &g_previous, nullptr);
  g_signal_pipe.store(-1);
  char byte = kStopByte;
  // Blocking on a full pipe is impossible here: the loop keeps reading until it sees this byte.
  int flags = ::fcntl(pipe_write_, F_GETFL);
  ::fcntl(pipe_write_, F_SETFL, flags & ~O_NONBLOCK);
  while (::write(pipe_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(pipe_read_);
  ::close(pipe_write_);
}

void InterruptWatcher::Loop() {
  int count = 0;
  while (true) {
    char byte;
    ssize_t n = ::read(pipe_read_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopByte) return;
    on_interrupt_(++count);
  }
}

}  // namespace tfplugin::plugin
