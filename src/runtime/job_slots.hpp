#pragma once
// A bound on the blocking jobs one session has running at a time, so that a phone that sends
// request after request beside a hung helper cannot pile up threads and child programs.
// A request that finds every slot taken is refused one at once; only work running beside
// the session (a macro's steps) waits for one.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake.hpp"

namespace ks {

// What a phone is told when a request finds every one of its slots taken.
inline constexpr std::string_view kJobsBusy = "too many requests of this phone are still running";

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
  // Waits until a slot is free; any number may wait, each is woken as slots come back.
  // Never from the session's own loop: it would stop serving the phone meanwhile.
  boost::asio::awaitable<JobPermit> take();
  std::size_t taken() const;

 private:
  friend class JobPermit;
  explicit JobSlots(std::size_t limit) : limit_(limit) {}
  void give_back();

  const std::size_t limit_;
  mutable std::mutex m_;
  std::size_t taken_ = 0;
  std::list<std::shared_ptr<Wake>> waiters_;
};

}  // namespace ks
