// Interrupt handling for the plugin server: the host shares the terminal's process group, so a
// Ctrl-C reaches the plugin too and must not kill it in the middle of a call.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "plugin/result.h"

namespace tfplugin::plugin {

// While it exists, SIGINT no longer ends the process: each one is counted and handed to
// `onInterrupt` on the watcher's own thread. Destruction restores the previous disposition and
// joins the thread. At most one per process; create and destroy on one thread.
class InterruptWatcher {
 public:
  using Callback = std::function<void(int count)>;
  static Result<std::unique_ptr<InterruptWatcher>> Start(Callback onInterrupt);
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  InterruptWatcher() = default;
  void Loop();

  Callback onInterrupt_;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  std::thread thread_;
};

}  // namespace tfplugin::plugin
