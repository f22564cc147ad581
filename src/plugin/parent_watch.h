// Ending the plugin with its host: a host killed outright (SIGKILL, the OOM killer, a cancelled
// CI job) never sends its shutdown request, and the plugin must not linger on without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace tfplugin::plugin {

// Watches `parent`, the process that started this one (taken by the caller with getppid()
// before anything could orphan it), on a thread of its own; a parent that ended before Start is
// noticed at once. Once that process has ended, calls `on_gone` on the watcher's thread; if the
// watcher has not been destroyed `grace` after that, it ends the whole process with
// std::_Exit(1), so a call that will not stop cannot keep it alive. Destruction joins the
// thread. At most one per process; create and destroy on one thread. `on_watching`, when given,
// runs on the watcher's thread each time it has found the parent alive and starts to wait, so a
// caller can tell "not gone" from "not looked yet".
//
// The parent's process (not its thread, as PR_SET_PDEATHSIG would) is followed through a pidfd;
// where the kernel has none, getppid() is looked at four times a second instead.
class ParentWatcher {
 public:
  using Callback = std::function<void()>;
  static base::Result<std::unique_ptr<ParentWatcher>> Start(pid_t parent, Callback on_gone,
                                                            std::chrono::milliseconds grace,
                                                            Callback on_watching = nullptr);
  ~ParentWatcher();

  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;

 private:
  ParentWatcher() = default;
  void Loop();
  // Waits up to `timeout` (negative: for ever) for the destructor's wake-up; true once woken.
  bool WaitForWake(int timeout_millis) const;

  Callback on_gone_;
  Callback on_watching_;
  std::chrono::milliseconds grace_{0};
  pid_t parent_ = 0;
  int pidfd_ = -1;  // -1: no pidfd support, poll getppid() instead
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace tfplugin::plugin
