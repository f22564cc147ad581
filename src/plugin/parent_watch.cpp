/*
 * Follows the parent process on a background thread and ends this process if shutdown takes too
 * long. Start prepares the pipe and the pidfd before launching Loop, which waits on both. The
 * destructor writes to the pipe, and that one signal ends either wait: the one for the parent or
 * the grace period after on_gone_.
 */
#include "plugin/parent_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tfplugin::plugin {
namespace {

// How often getppid() is looked at when the kernel offers no pidfd.
constexpr int kParentPollMillis = 250;

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

base::Result<std::unique_ptr<ParentWatcher>> ParentWatcher::Start(pid_t parent, Callback on_gone,
                                                                  std::chrono::milliseconds grace,
                                                                  Callback on_watching) {
  std::unique_ptr<ParentWatcher> w(new ParentWatcher());
  w->on_gone_ = std::move(on_gone);
  w->on_watching_ = std::move(on_watching);
  w->grace_ = grace;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error{std::string("creating the parent watcher's pipe failed: ") +
                       std::strerror(errno)};
  }
  w->wake_read_ = fds[0];
  w->wake_write_ = fds[1];
  w->parent_ = parent;
  // Opened before Loop first compares getppid(): a match there shows the parent was still alive
  // after this call, so the pidfd cannot refer to a later process that reused the pid.
  w->pidfd_ = OpenPidfd(w->parent_);
  if (w->pidfd_ >= 0) ::fcntl(w->pidfd_, F_SETFD, FD_CLOEXEC);
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

ParentWatcher::~ParentWatcher() {
  // The byte is never read, so the pipe stays readable and a wake-up sent before the thread starts
  // polling is not lost.
  char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, since the thread polls these descriptors until it returns.
  for (int fd : {pidfd_, wake_read_, wake_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ParentWatcher::WaitForWake(int timeout_millis) const {
  pollfd fd{wake_read_, POLLIN, 0};
  while (true) {
    int ready = ::poll(&fd, 1, timeout_millis);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void ParentWatcher::Loop() {
  // Once the parent has ended this process is handed to another one; that also covers a
  // parent that ended before Start, whose pid may since belong to another process.
  while (::getppid() == parent_) {
    if (on_watching_) on_watching_();
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // Without a pidfd only the pipe is polled, and the timeout brings the loop back to getppid().
    int ready = ::poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : kParentPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so destruction wins when the parent ends at the same moment and on_gone_ is
    // not called.
    if (fds[0].revents != 0) return;
    if (pidfd_ >= 0 && fds[1].revents != 0) break;
  }
  on_gone_();
  if (!WaitForWake(static_cast<int>(grace_.count()))) std::_Exit(1);
}

}  // namespace tfplugin::plugin
