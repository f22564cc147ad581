// Carries what the process writes to its stdout and stderr to the host's stdio stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/result.h"

namespace tfplugin::plugin {

enum class StdioChannel { kStdout = 1, kStderr = 2 };

struct StdioChunk {
  StdioChannel channel = StdioChannel::kStdout;
  std::string data;
};

// A bounded queue between the pipe reader and the stream handlers. When nobody drains it, the
// oldest chunks are dropped past `capacityBytes`, so writers never block on a missing stream.
// Thread-safe.
class StdioQueue {
 public:
  explicit StdioQueue(size_t capacityBytes = 1 << 20) : capacity_(capacityBytes) {}

  void Push(StdioChannel channel, std::string data);

  enum class PopResult { kChunk, kTimeout, kClosed };
  // Waits up to `timeout` for a chunk; kClosed once Close was called, even with chunks left.
  PopResult Pop(StdioChunk* chunk, std::chrono::milliseconds timeout);

  // Wakes every waiter for good; later Pops return kClosed.
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<StdioChunk> chunks_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

// Points fds 1 and 2 at pipes and forwards what arrives there into a queue, from a thread of
// its own. Destruction flushes C and C++ streams, puts the original descriptors back, forwards
// what is still buffered and joins the thread. Create and destroy on one thread; at most one at
// a time per process (it owns fds 1 and 2 meanwhile).
class StdioRedirect {
 public:
  static Result<std::unique_ptr<StdioRedirect>> Start(StdioQueue* queue);
  ~StdioRedirect();

  StdioRedirect(const StdioRedirect&) = delete;
  StdioRedirect& operator=(const StdioRedirect&) = delete;

 private:
  explicit StdioRedirect(StdioQueue* queue) : queue_(queue) {}
  void ReadLoop();

  StdioQueue* queue_;
  int savedStdout_ = -1;
  int savedStderr_ = -1;
  int stdoutRead_ = -1;
  int stderrRead_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread reader_;
};

}  // namespace tfplugin::plugin
