// The operations in flight and their cancellation: each protocol call runs under a stop token
// that Terraform's stop request cancels, and that the call's own cancellation (polled by one
// watcher thread) cancels too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tfplugin::framework {

// Thread-safe. Destroying it stops the watcher; no Scope may outlive it.
class Operations {
 public:
  // True once the caller of an operation has gone away. Called under the registry's lock, only
  // while the operation's Scope exists.
  using CancelledFn = std::function<bool()>;

  explicit Operations(std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // One operation: registered on construction, unregistered on destruction.
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::stop_token stop() const { return stop_; }

   private:
    friend class Operations;
    struct Entry {
      std::stop_source source;
      CancelledFn cancelled;
    };
    Scope(Operations& ops, CancelledFn cancelled);
    Operations& ops_;
    std::list<Entry>::iterator it_;
    std::stop_token stop_;
  };

  // `cancelled` may be empty (nothing to poll).
  Scope Begin(CancelledFn cancelled);
  // Cancels every operation in flight now; later operations are unaffected.
  void StopAll();

 private:
  void Watch(std::stop_token stop);

  const std::chrono::milliseconds poll_;
  std::mutex mu_;  // guards entries_
  std::condition_variable_any cv_;
  std::list<Scope::Entry> entries_;
  std::jthread watcher_;  // last: started after everything it uses
};

}  // namespace tfplugin::framework
