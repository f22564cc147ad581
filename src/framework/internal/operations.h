// The operations in flight and their cancellation: each protocol call runs under a stop token
// that Terraform's StopProvider requests, and that the call's own stop (the transport's token:
// the client reset the stream, its deadline passed, the server shuts down) requests too.
#pragma once

#include <list>
#include <mutex>
#include <stop_token>

namespace tfplugin::framework {

// Thread-safe. No Scope may outlive it.
class Operations {
 public:
  Operations() = default;
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // One operation: registered on construction, unregistered on destruction.
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Requested by StopAll while the operation runs, or by the call's own token.
    std::stop_token stop() const { return stop_; }

   private:
    friend class Operations;
    // Passes the call's stop on to the operation's source; runs on the thread that requests it.
    struct Forward {
      std::stop_source source;
      void operator()() noexcept { source.request_stop(); }
    };
    Scope(Operations& ops, std::stop_token call_stop);
    Operations& ops_;
    std::list<std::stop_source>::iterator it_;
    std::stop_token stop_;
    std::stop_callback<Forward> forward_;  // last: registered once the entry exists
  };

  // `call_stop` may be a token without a source (a call nothing can stop but StopAll).
  Scope Begin(std::stop_token call_stop);
  // Requests the stop of every operation in flight now; later operations are unaffected.
  void StopAll();

 private:
  std::mutex mu_;  // guards sources_
  std::list<std::stop_source> sources_;
};

}  // namespace tfplugin::framework
