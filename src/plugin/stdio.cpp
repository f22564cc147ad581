/*
 * Swaps fds 1 and 2 for the write ends of two pipes, so that even output written straight to the
 * descriptors is caught. A reader thread polls the read ends and pushes what it gets into a
 * StdioQueue, from which consumers pop. Start saves the old descriptors before the swap and starts
 * the thread last; the destructor flushes, restores, wakes the thread, joins it and then closes.
 * The redirect holds the queue by raw pointer, so the queue must outlive it.
 */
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
    // Drops from the front until the total fits, but keeps the newest chunk even when it alone is
    // over capacity. With capacity 10 and chunks of 6 and 3 queued, pushing 4 makes 13, so the 6
    // goes and 7 bytes stay; pushing 12 instead leaves just the 12.
    while (bytes_ > capacity_ && chunks_.size() > 1) {
      bytes_ -= chunks_.front().data.size();
      chunks_.pop_front();
    }
  }
  changed_.notify_one();
}

StdioQueue::PopResult StdioQueue::Pop(StdioChunk* chunk, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait ends on the predicate or on a stop request. Closed is tested first and wins over
  // queued chunks; an empty queue after that can only mean a stop.
  changed_.wait(lock, stop, [&] { return closed_ || !chunks_.empty(); });
  if (closed_) return PopResult::kClosed;
  if (chunks_.empty()) return PopResult::kStopped;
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

base::Result<std::unique_ptr<StdioRedirect>> StdioRedirect::Start(StdioQueue* queue) {
  std::unique_ptr<StdioRedirect> r(new StdioRedirect(queue));
  int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  // Reads errno before the closes can change it. The saved descriptors become -1 here, so when the
  // destructor of `r` runs afterwards, its dup2 and write calls fail on -1 and change nothing.
  auto fail = [&](const char* what) -> base::Result<std::unique_ptr<StdioRedirect>> {
    std::string message = std::string(what) + ": " + std::strerror(errno);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) CloseFd(fd);
    CloseFd(&r->saved_stdout_);
    CloseFd(&r->saved_stderr_);
    return base::Error{message};
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    return fail("creating the stdio pipes failed");
  }
  // Copies are numbered from 3 up, so they can never land on a standard descriptor.
  r->saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  r->saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (r->saved_stdout_ < 0 || r->saved_stderr_ < 0) return fail("saving stdout and stderr failed");
  // The read ends are drained without blocking once the writers are gone.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  // Text still buffered belongs to the old descriptors; flushed later, it would end up in the
  // pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  if (Dup2Retrying(out[1], STDOUT_FILENO) < 0) return fail("redirecting stdout failed");
  if (Dup2Retrying(err[1], STDERR_FILENO) < 0) {
    // Must come before fail, which closes the only copy of the old stdout.
    Dup2Retrying(r->saved_stdout_, STDOUT_FILENO);
    return fail("redirecting stderr failed");
  }
  ::close(out[1]);
  ::close(err[1]);
  r->stdout_read_ = out[0];
  r->stderr_read_ = err[0];
  r->wake_read_ = wake[0];
  r->wake_write_ = wake[1];
  r->reader_ = std::thread([p = r.get()] { p->ReadLoop(); });
  return r;
}

StdioRedirect::~StdioRedirect() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  Dup2Retrying(saved_stdout_, STDOUT_FILENO);
  Dup2Retrying(saved_stderr_, STDERR_FILENO);
  // A child process may still hold the write ends, so end of data cannot be relied on.
  char stop = 0;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  // The join comes before the closes, so the reader never polls a closed descriptor.
  if (reader_.joinable()) reader_.join();
  for (int* fd :
       {&saved_stdout_, &saved_stderr_, &stdout_read_, &stderr_read_, &wake_read_, &wake_write_}) {
    CloseFd(fd);
  }
}

void StdioRedirect::ReadLoop() {
  char buffer[32 * 1024];
  // Returns false once the descriptor has nothing more to give right now (or ever).
  auto drain_once = [&](int fd, StdioChannel channel) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      queue_->Push(channel, std::string(buffer, static_cast<size_t>(n)));
      return true;
    }
    return n < 0 && errno == EINTR;
  };
  bool out_open = true, err_open = true;
  while (true) {
    // poll skips negative descriptors. A pipe at its end would otherwise report POLLHUP on every
    // round and keep the loop spinning.
    pollfd fds[3] = {{out_open ? stdout_read_ : -1, POLLIN, 0},
                     {err_open ? stderr_read_ : -1, POLLIN, 0},
                     {wake_read_, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      // A hangup alone does not end a stream: data may remain, and each round takes at most 32 KiB
      // of it. Only a read that finds nothing does.
      if (!drain_once(stdout_read_, StdioChannel::kStdout) && (fds[0].revents & POLLHUP)) {
        out_open = false;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      if (!drain_once(stderr_read_, StdioChannel::kStderr) && (fds[1].revents & POLLHUP)) {
        err_open = false;
      }
    }
  }
  // Whatever was written before the descriptors were put back still belongs to the host.
  while (drain_once(stdout_read_, StdioChannel::kStdout)) {
  }
  while (drain_once(stderr_read_, StdioChannel::kStderr)) {
  }
}

}  // namespace tfplugin::plugin
