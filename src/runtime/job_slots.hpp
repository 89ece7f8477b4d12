#pragma once
// A bound on the blocking jobs one session has running at a time, so that a phone that sends
// request after request beside a hung helper cannot pile up threads and child programs.
// Jobs the session awaits wait for a slot; jobs started beside it are refused one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake.hpp"

namespace ks {

class JobSlots;

// One slot, given back when the permit goes.
class JobPermit {
 public:
  JobPermit(JobPermit&& other) noexcept = default;
  JobPermit& operator=(JobPermit&& other) noexcept;
  JobPermit(const JobPermit&) = delete;
  JobPermit& operator=(const JobPermit&) = delete;
  ~JobPermit();

 private:
  friend class JobSlots;
  explicit JobPermit(std::shared_ptr<JobSlots> slots) : slots_(std::move(slots)) {}
  void give_back();

  std::shared_ptr<JobSlots> slots_;
};

class JobSlots : public std::enable_shared_from_this<JobSlots> {
 public:
  static std::shared_ptr<JobSlots> make(std::size_t limit);

  // None when every slot is taken.
  std::optional<JobPermit> try_take();
  // Waits until a slot is free. One waiter at a time: the session's own task.
  boost::asio::awaitable<JobPermit> take();
  std::size_t taken() const;

 private:
  friend class JobPermit;
  explicit JobSlots(std::size_t limit) : limit_(limit) {}
  void give_back();

  const std::size_t limit_;
  mutable std::mutex m_;
  std::size_t taken_ = 0;
  Wake freed_;
};

}  // namespace ks
