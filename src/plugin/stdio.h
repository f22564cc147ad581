// Carries what the process writes to its stdout and stderr to the host's stdio stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace tfplugin::plugin {

enum class StdioChannel { kStdout = 1, kStderr = 2 };

struct StdioChunk {
  StdioChannel channel = StdioChannel::kStdout;
  std::string data;
};

// A bounded queue between the pipe reader and the stream handlers. When nobody drains it, the
// oldest chunks are dropped past `capacity_bytes`, so writers never block on a missing stream.
// Thread-safe.
class StdioQueue {
 public:
  explicit StdioQueue(size_t capacity_bytes = 1 << 20) : capacity_(capacity_bytes) {}

  void Push(StdioChannel channel, std::string data);

  enum class PopResult { kChunk, kStopped, kClosed };
  // Waits for a chunk until `stop` is requested (kStopped); a chunk already queued is handed
  // out even when it is, so a stopped token makes a Pop that never waits. kClosed once Close was
  // called, even with chunks left.
  PopResult Pop(StdioChunk* chunk, std::stop_token stop);

  // Wakes every waiter for good; later Pops return kClosed.
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;                        // guards everything below
  std::condition_variable_any changed_;  // any: it waits on a stop token too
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
  static base::Result<std::unique_ptr<StdioRedirect>> Start(StdioQueue* queue);
  ~StdioRedirect();

  StdioRedirect(const StdioRedirect&) = delete;
  StdioRedirect& operator=(const StdioRedirect&) = delete;

 private:
  explicit StdioRedirect(StdioQueue* queue) : queue_(queue) {}
  void ReadLoop();

  StdioQueue* queue_;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
  int stdout_read_ = -1;
  int stderr_read_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread reader_;
};

}  // namespace tfplugin::plugin
