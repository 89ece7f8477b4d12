#pragma once
// The two queues of a connection: what goes to the phone (written by the
// writer task) and the frames that came from it (read by the session).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/server_msg.hpp"
#include "server/queue.hpp"

namespace ks {

inline constexpr std::size_t kConnectionQueueSlots = 256;
// Besides its slots, each queue holds at most this many bytes of messages.
inline constexpr std::size_t kConnectionQueueBytes = 32 * 1024 * 1024;
// Until the welcome a stranger may be on the other end: it gets no more than this each way.
inline constexpr std::size_t kOpeningQueueBytes = 256 * 1024;
// Screen frames never take the last slots: they stay for JSON messages and tile keyframes.
inline constexpr std::size_t kBinaryFrameReserve = 32;

struct Outgoing {
  struct Json {
    ServerMsg msg;
  };
  // A text frame serialised already, shared with other sessions (a clipboard change).
  struct Shared {
    SharedMessage text;
  };
  struct Binary {
    std::vector<std::uint8_t> bytes;
    // A message every watcher sends alike (a tile message), sent in place of `bytes`: one
    // buffer for all sessions rather than a copy in each queue.
    std::shared_ptr<const std::vector<std::uint8_t>> shared{};
    std::span<const std::uint8_t> view() const {
      return shared ? std::span<const std::uint8_t>(*shared) : std::span<const std::uint8_t>(bytes);
    }
  };
  std::variant<Json, Shared, Binary> value;
};

struct IncomingFrame {
  struct Text {
    std::string text;
  };
  struct Binary {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<Text, Binary> value;
};

// The bytes an item holds, as the queues count them: the payload, and for a JSON message
// its texts that can be long (clipboard, applications, error texts).
std::size_t outgoing_bytes(const Outgoing& item);
std::size_t incoming_bytes(const IncomingFrame& frame);

using OutgoingSender = QueueSender<Outgoing>;
using OutgoingReceiver = QueueReceiver<Outgoing>;
using IncomingSender = QueueSender<IncomingFrame>;
using IncomingReceiver = QueueReceiver<IncomingFrame>;

// Waits for room; once the queue is closed the message is dropped without a word.
boost::asio::awaitable<void> queue_message(const OutgoingSender& out, ServerMsg msg);
boost::asio::awaitable<void> queue_shared_message(const OutgoingSender& out, SharedMessage text);

// Drops the frame when fewer than 32 slots are free or the queue is closed.
boost::asio::awaitable<void> queue_binary_frame(const OutgoingSender& out, std::vector<std::uint8_t> bytes);

}  // namespace ks
