#include "plugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tfplugin::plugin {

void StdioQueue::Push(StdioChannel channel, std::string data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_ += data.size();
    chunks_.push_back({channel, std::move(data)});
    while (bytes_ > capacity_ && chunks_.size() > 1) {
      bytes_ -= chunks_.front().data.size();
      chunks_.pop_front();
    }
  }
  changed_.notify_one();
}

StdioQueue::PopResult StdioQueue::Pop(StdioChunk* chunk, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || !chunks_.empty(); });
  if (closed_) return PopResult::kClosed;
  if (chunks_.empty()) return PopResult::kTimeout;
  *chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk->data.size();
  return PopResult::kChunk;
}

void StdioQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

namespace {

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

int Dup2Retrying(int from, int to) {
  int r;
  do {
    r = ::dup2(from, to);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

Result<std::unique_ptr<StdioRedirect>> StdioRedirect::Start(StdioQueue* queue) {
  std::unique_ptr<StdioRedirect> r(new StdioRedirect(queue));
  int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto fail = [&](const char* what) -> Result<std::unique_ptr<StdioRedirect>> {
    std::string message = std::string(what) + ": " + std::strerror(errno);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) CloseFd(fd);
    CloseFd(&r->savedStdout_);
    CloseFd(&r->savedStderr_);
    return Error{message};
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    return fail("creating the stdio pipes failed");
  }
  r->savedStdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  r->savedStderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (r->savedStdout_ < 0 || r->savedStderr_ < 0) return fail("saving stdout and stderr failed");
  // The read ends are drained without blocking once the writers are gone.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  if (Dup2Retrying(out[1], STDOUT_FILENO) < 0) return fail("redirecting stdout failed");
  if (Dup2Retrying(err[1], STDERR_FILENO) < 0) {
    Dup2Retrying(r->savedStdout_, STDOUT_FILENO);
    return fail("redirecting stderr failed");
  }
  ::close(out[1]);
  ::close(err[1]);
  r->stdoutRead_ = out[0];
  r->stderrRead_ = err[0];
  r->wakeRead_ = wake[0];
  r->wakeWrite_ = wake[1];
  r->reader_ = std::thread([p = r.get()] { p->ReadLoop(); });
  return r;
}

StdioRedirect::~StdioRedirect() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  Dup2Retrying(savedStdout_, STDOUT_FILENO);
  Dup2Retrying(savedStderr_, STDERR_FILENO);
  // A child process may still hold the write ends, so end of data cannot be relied on.
  char stop = 0;
  while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();
  for (int* fd :
       {&savedStdout_, &savedStderr_, &stdoutRead_, &stderrRead_, &wakeRead_, &wakeWrite_}) {
    CloseFd(fd);
  }
}

void StdioRedirect::ReadLoop() {
  char buffer[32 * 1024];
  // Returns false once the descriptor has nothing more to give right now (or ever).
  auto drainOnce = [&](int fd, StdioChannel channel) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      queue_->Push(channel, std::string(buffer, static_cast<size_t>(n)));
      return true;
    }
    return n < 0 && errno == EINTR;
  };
  bool outOpen = true, errOpen = true;
  while (true) {
    pollfd fds[3] = {{outOpen ? stdoutRead_ : -1, POLLIN, 0},
                     {errOpen ? stderrRead_ : -1, POLLIN, 0},
                     {wakeRead_, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      if (!drainOnce(stdoutRead_, StdioChannel::kStdout) && (fds[0].revents & POLLHUP)) {
        outOpen = false;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      if (!drainOnce(stderrRead_, StdioChannel::kStderr) && (fds[1].revents & POLLHUP)) {
        errOpen = false;
      }
    }
  }
  // Whatever was written before the descriptors were put back still belongs to the host.
  while (drainOnce(stdoutRead_, StdioChannel::kStdout)) {
  }
  while (drainOnce(stderrRead_, StdioChannel::kStderr)) {
  }
}

}  // namespace tfplugin::plugin
