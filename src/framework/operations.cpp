/*
 * Keeps a shared list of running operations and passes cancellation on to their stop tokens. A
 * Scope adds its entry under mu_ and erases it when destroyed. Watch polls the entries' callbacks
 * on its own thread, while StopAll stops whatever is listed at that moment.
 */
#include "framework/operations.h"

#include <vector>

namespace tfplugin::framework {

Operations::Operations(std::chrono::milliseconds poll)
    : poll_(poll), watcher_([this](std::stop_token stop) { Watch(stop); }) {}

Operations::~Operations() {
  watcher_.request_stop();
  cv_.notify_all();
}

Operations::Scope::Scope(Operations& ops, CancelledFn cancelled) : ops_(ops) {
  std::lock_guard lock(ops_.mu_);
  ops_.entries_.push_back(Entry{std::stop_source(), std::move(cancelled)});
  it_ = std::prev(ops_.entries_.end());
  stop_ = it_->source.get_token();
  ops_.cv_.notify_all();
}

Operations::Scope::~Scope() {
  std::lock_guard lock(ops_.mu_);
  ops_.entries_.erase(it_);
}

Operations::Scope Operations::Begin(CancelledFn cancelled) {
  return Scope(*this, std::move(cancelled));
}

void Operations::StopAll() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) sources.push_back(e.source);
  }
  // Outside the lock: stop callbacks run here and may take locks of their own.
  for (auto& s : sources) s.request_stop();
}

void Operations::Watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [this] { return !entries_.empty(); });
      continue;
    }
    std::vector<std::stop_source> cancelled;
    for (auto& e : entries_) {
      if (e.cancelled && !e.source.stop_requested() && e.cancelled()) {
        cancelled.push_back(e.source);
      }
    }
    // The copied sources share their stop state with the entries, so a Scope may end while the
    // lock is released without harming this loop.
    if (!cancelled.empty()) {
      lock.unlock();
      for (auto& s : cancelled) s.request_stop();
      lock.lock();
    }
    // The predicate is never true, so the notify from a new Scope does not shorten the interval;
    // only a stop request does.
    cv_.wait_for(lock, stop, poll_, [] { return false; });
  }
}

}  // namespace tfplugin::framework
