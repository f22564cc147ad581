// A scripted HTTP transport: a table of expected requests and what each gets back (an answer, an
// error, a wait until the caller's stop, or a wait until the test opens a gate). It records every
// request it saw and never sleeps, so tests of an HTTP caller's own policy need no socket and can
// order events exactly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace twtest {

// A latch the test opens once; requests held on it wait until then (or their stop).
class FakeGate {
 public:
  void Open();
  // Until open (true) or until `stop` is requested (false).
  bool Wait(std::stop_token stop);

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable_any opened_;
  bool open_ = false;
};

// What the fake does with a request that a rule matches.
struct FakeAnswer {
  enum class Kind { kReply, kError, kBlockUntilStopped };
  Kind kind = Kind::kReply;
  tfplugin::net::HttpResponse reply;                                             // kReply
  tfplugin::base::ErrorKind error_kind = tfplugin::base::ErrorKind::kTransport;  // kError
  std::string error_message;                                                     // kError
  // Before answering, wait for this gate; a stop that comes first cancels the request.
  std::shared_ptr<FakeGate> gate;

  // An answer with `status` and `body` (and headers, if any).
  static FakeAnswer Reply(long status, std::string body, tfplugin::net::Headers headers = {});
  // An error of `kind` whose message is "METHOD URL: why", as HttpClient words them.
  static FakeAnswer Fail(tfplugin::base::ErrorKind kind, std::string why);
  // No answer until the caller's stop, then HttpClient's "request cancelled".
  static FakeAnswer BlockUntilStopped();
  // This answer, once `gate` is open.
  FakeAnswer HeldBy(std::shared_ptr<FakeGate> g) &&;
};

// One row of the table: a request by method and exact URL, and its answer. `times` answers at
// most that many requests (0: every one). Later rows are tried first, so a test can override an
// earlier row for what follows.
struct FakeRule {
  std::string method;
  std::string url;
  FakeAnswer answer;
  int times = 0;
};

// Thread-safe. A request no rule matches fails with kTransport "METHOD URL: no scripted answer",
// so a request the test did not expect shows up as an error of the caller.
class FakeTransport final : public tfplugin::net::HttpTransport {
 public:
  void On(std::string method, std::string url, FakeAnswer answer, int times = 0);

  tfplugin::base::Result<tfplugin::net::HttpResponse> Do(
      std::stop_token stop, const tfplugin::net::HttpRequest& request) override;

  // Every request seen, in order of arrival; optionally only those to `method` `url`.
  std::vector<tfplugin::net::HttpRequest> requests() const;
  std::vector<tfplugin::net::HttpRequest> requests(const std::string& method,
                                                   const std::string& url) const;
  void ClearLog();
  // Until `n` requests have arrived since construction or the last ClearLog; false if that
  // takes longer than `limit` (a safety bound; the wait itself is on a condition variable).
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // The most requests that were inside Do at one time.
  int most_in_flight() const;
  // Requests inside Do now.
  int in_flight() const;

 private:
  mutable std::mutex mu_;  // guards every member below
  std::condition_variable arrived_;
  std::vector<FakeRule> rules_;
  std::vector<tfplugin::net::HttpRequest> log_;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

}  // namespace twtest
