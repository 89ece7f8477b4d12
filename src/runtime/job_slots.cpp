/*
 * Counts taken slots under a mutex against a fixed limit; each JobPermit holds its JobSlots and
 * returns the slot when it is destroyed or assigned over. Each return wakes the oldest queued
 * waiter, which then retries.
 */
#include "runtime/job_slots.hpp"

namespace ks {

JobPermit& JobPermit::operator=(JobPermit&& other) noexcept {
  if (this != &other) {
    give_back();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

JobPermit::~JobPermit() { give_back(); }

void JobPermit::give_back() {
  // Moving slots_ out first empties the permit, so a moved-from permit gives nothing back twice.
  if (auto slots = std::move(slots_)) slots->give_back();
}

std::shared_ptr<JobSlots> JobSlots::make(std::size_t limit) {
  return std::shared_ptr<JobSlots>(new JobSlots(limit == 0 ? 1 : limit));
}

std::optional<JobPermit> JobSlots::try_take() {
  std::lock_guard lock(m_);
  if (taken_ == limit_) return std::nullopt;
  ++taken_;
  return JobPermit(shared_from_this());
}

boost::asio::awaitable<JobPermit> JobSlots::take() {
  auto wake = std::make_shared<Wake>();
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (taken_ < limit_) {
        ++taken_;
        break;
      }
      // A waiter that loses the race queues the same wake again.
      waiters_.push_back(wake);
    }
    co_await wake->wait();
  }
  co_return JobPermit(shared_from_this());
}

std::size_t JobSlots::taken() const {
  std::lock_guard lock(m_);
  return taken_;
}

void JobSlots::give_back() {
  std::shared_ptr<Wake> next;
  {
    std::lock_guard lock(m_);
    --taken_;
    if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }
  // The first waiter tries again; one that loses the slot to a request queues up again.
  if (next) next->notify();
}

}  // namespace ks
