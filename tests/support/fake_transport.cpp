/*
 * Stands in for the network: a test scripts answers by method and URL, and Do logs each request
 * and plays the matching answer. An answer can be held at a gate, or block until the caller
 * cancels, which lets tests control timing and overlap. Rules, log and in-flight counts share one
 * mutex, which Do releases before it waits, so other requests and the test's own calls can proceed
 * meanwhile.
 */
#include "support/fake_transport.h"

#include <algorithm>
#include <utility>

namespace twtest {

namespace base = tfplugin::base;
namespace net = tfplugin::net;

// The flag is set under the lock so that a waiter between its check and its sleep cannot miss the
// wake-up. Nothing here closes the gate again, so later waits pass at once.
void FakeGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  opened_.notify_all();
}

bool FakeGate::Wait(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns the predicate's last value: false means stopped while still closed. A gate that is
  // already open yields true even if a stop was requested.
  return opened_.wait(lock, stop, [this] { return open_; });
}

FakeAnswer FakeAnswer::Reply(long status, std::string body, net::Headers headers) {
  FakeAnswer a;
  a.kind = Kind::kReply;
  a.reply.status = status;
  a.reply.body = std::move(body);
  a.reply.headers = std::move(headers);
  return a;
}

FakeAnswer FakeAnswer::Fail(base::ErrorKind kind, std::string why) {
  FakeAnswer a;
  a.kind = Kind::kError;
  a.error_kind = kind;
  a.error_message = std::move(why);
  return a;
}

FakeAnswer FakeAnswer::BlockUntilStopped() {
  FakeAnswer a;
  a.kind = Kind::kBlockUntilStopped;
  return a;
}

// Callable on a temporary, so it chains onto Reply or Fail. The gate is shared because the test
// must keep a handle to open it.
FakeAnswer FakeAnswer::HeldBy(std::shared_ptr<FakeGate> g) && {
  gate = std::move(g);
  return std::move(*this);
}

// A positive times lets the rule serve that many requests before it is removed; zero or less keeps
// it for good.
void FakeTransport::On(std::string method, std::string url, FakeAnswer answer, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(FakeRule{std::move(method), std::move(url), std::move(answer), times});
}

base::Result<net::HttpResponse> FakeTransport::Do(std::stop_token stop,
                                                  const net::HttpRequest& request) {
  auto describe = [&](std::string_view why) {
    return request.method + " " + request.url + ": " + std::string(why);
  };
  std::optional<FakeAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before any rule is looked up, so requests without a scripted answer show up too.
    log_.push_back(request);
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    // Newest rule first: a later On overrides an earlier one for the same method and URL, and with
    // times = 1 the earlier rule takes over again after one request.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->method != request.method || it->url != request.url) continue;
      answer = it->answer;
      // A reverse iterator's base() is one element further on, so stepping first makes it point at
      // this very rule. The answer was copied above and outlives the erase.
      if (it->times > 0 && --it->times == 0) rules_.erase(std::next(it).base());
      break;
    }
  }
  arrived_.notify_all();
  // Lowers in_flight_ on every way out of Do, including cancelled waits, so a held request counts
  // as in flight until it returns.
  struct Leave {
    FakeTransport* t;
    ~Leave() {
      std::lock_guard<std::mutex> lock(t->mu_);
      --t->in_flight_;
    }
  } leave{this};

  if (!answer) return base::Error(base::ErrorKind::kTransport, describe("no scripted answer"));
  if (answer->gate && !answer->gate->Wait(stop)) {
    return base::Error(base::ErrorKind::kCancelled, describe("request cancelled"));
  }
  switch (answer->kind) {
    case FakeAnswer::Kind::kReply:
      return answer->reply;
    case FakeAnswer::Kind::kError:
      return base::Error(answer->error_kind, describe(answer->error_message));
    case FakeAnswer::Kind::kBlockUntilStopped: {
      // Nobody can open this local gate, so the wait ends only when a stop is requested.
      FakeGate never;
      never.Wait(stop);
      return base::Error(base::ErrorKind::kCancelled, describe("request cancelled"));
    }
  }
  return base::Error(base::ErrorKind::kTransport, describe("no scripted answer"));
}

std::vector<net::HttpRequest> FakeTransport::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<net::HttpRequest> FakeTransport::requests(const std::string& method,
                                                      const std::string& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<net::HttpRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.url == url) out.push_back(r);
  }
  return out;
}

// Clears the log alone: scripted rules and the peak count stay, while WaitForRequests starts
// counting from zero again.
void FakeTransport::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

bool FakeTransport::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

int FakeTransport::most_in_flight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_in_flight_;
}

int FakeTransport::in_flight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_;
}

}  // namespace twtest
