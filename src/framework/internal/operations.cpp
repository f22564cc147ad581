#include "framework/internal/operations.h"

#include <vector>

namespace tfplugin::framework {

namespace {

std::list<std::stop_source>::iterator Register(std::mutex& mu, std::list<std::stop_source>& list) {
  std::lock_guard lock(mu);
  list.emplace_back();
  return std::prev(list.end());
}

}  // namespace

// The callback may run at once, in forward_'s constructor, when the call is already stopped.
Operations::Scope::Scope(Operations& ops, std::stop_token call_stop)
    : ops_(ops),
      it_(Register(ops.mu_, ops.sources_)),
      stop_(it_->get_token()),
      forward_(std::move(call_stop), Forward{*it_}) {}

// A callback still running on another thread holds a source of its own, so the entry may go
// first; forward_'s end then waits for it.
Operations::Scope::~Scope() {
  std::lock_guard lock(ops_.mu_);
  ops_.sources_.erase(it_);
}

Operations::Scope Operations::Begin(std::stop_token call_stop) {
  return Scope(*this, std::move(call_stop));
}

void Operations::StopAll() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(mu_);
    sources.assign(sources_.begin(), sources_.end());
  }
  // Outside the lock: stop callbacks run here and may take locks of their own.
  for (auto& s : sources) s.request_stop();
}

}  // namespace tfplugin::framework
