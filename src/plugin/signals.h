// Interrupt handling for the plugin server: the host shares the terminal's process group, so a
// Ctrl-C reaches the plugin too and must not kill it in the middle of a call.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace tfplugin::plugin {

// While it exists, SIGINT no longer ends the process: each one is counted and handed to
// `on_interrupt` on the watcher's own thread. Install takes over SIGINT at once and leaves the
// thread for Run, so a start can defer the thread without losing an interrupt in between (they
// wait in the pipe). Destruction restores the previous disposition and joins
// the thread. At most one per process; create and destroy on one thread.
class InterruptWatcher {
 public:
  using Callback = std::function<void(int count)>;
  static base::Result<std::unique_ptr<InterruptWatcher>> Install(Callback on_interrupt);
  void Run();  // once
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  InterruptWatcher() = default;
  void Loop();

  Callback on_interrupt_;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::thread thread_;
};

}  // namespace tfplugin::plugin
