#pragma once
// The one-shot answer of the injector thread to one request: the result of
// applying its event. Awaitable in a coroutine or waited for on a plain thread.

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace ks {

struct ReplyState;

struct ReplyOutcome {
  enum class Kind {
    Answered,  // `result` holds what applying the event gave
    Dropped,   // the sending half went away without an answer
    TimedOut,  // no answer within the wait
  };
  Kind kind;
  Status result;
};

// Sending half; the injector thread holds it. Destroying it unsent drops the reply.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> state);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ~ReplySender();

  // Hands over the result; ignored when the waiting side has given up.
  void send(Status result) &&;

 private:
  void finish(std::optional<Status> result);
  std::shared_ptr<ReplyState> state_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state);
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();

  // Blocks the calling thread; use it off the asynchronous runtime.
  ReplyOutcome wait_for(std::chrono::steady_clock::duration timeout);
  // Suspends the calling coroutine only. An answer after the timeout is discarded.
  boost::asio::awaitable<ReplyOutcome> async_wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace ks
