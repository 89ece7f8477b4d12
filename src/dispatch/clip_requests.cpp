#include "dispatch/clip_requests.hpp"

#include "clipboard/clipboard.hpp"
#include "dispatch/dispatch_replies.hpp"
#include "logging/log.hpp"
#include "protocol/base64.hpp"
#include "runtime/blocking_pool.hpp"

namespace ks {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";

asio::awaitable<void> say(const OutgoingSender& out, ServerMsg msg) { co_await queue_message(out, std::move(msg)); }

// The job's error as the phone's nack; nothing when it succeeded.
template <class T>
std::optional<ServerMsg> failure_reply(std::uint64_t id, const char* code, const JobOutcome<T>& outcome) {
  if (const auto* failed = std::get_if<JobFailure>(&outcome)) return reply::nack(id, "panic", failed->description);
  if (const auto& result = std::get<T>(outcome); !result) return reply::nack(id, code, result.error().full());
  return std::nullopt;
}

// The decoded image's size once it is on the clipboard.
Result<std::size_t> place_image(const std::string& png_base64) {
  auto bytes = base64_decode(png_base64);
  if (!bytes) return std::move(bytes).error();
  if (Status written = write_clipboard_png(*bytes); !written) return std::move(written).error();
  return bytes->size();
}

}  // namespace

asio::awaitable<void> serve_clip_get(const OutgoingSender& out, std::uint64_t id) {
  std::string task = "clipboard_snapshot";
  auto job = [] { return clipboard_message(clipboard_snapshot()); };
  auto snapshot = co_await run_blocking(std::move(task), std::move(job));
  if (auto* failed = std::get_if<JobFailure>(&snapshot)) {
    co_await say(out, reply::nack(id, "panic", failed->description));
    co_return;
  }
  co_await say(out, std::get<ServerMsg>(std::move(snapshot)));
  co_await say(out, reply::ack(id));
}

asio::awaitable<void> serve_clip_set(const OutgoingSender& out, std::uint64_t id, std::string text) {
  std::string task = "write_clipboard_text";
  auto job = [text = std::move(text)] { return write_clipboard_text(text); };
  auto written = co_await run_blocking(std::move(task), std::move(job));
  if (auto failed = failure_reply(id, "clipboard", written)) {
    co_await say(out, std::move(*failed));
    co_return;
  }
  co_await say(out, reply::ack(id));
}

asio::awaitable<void> serve_clip_set_image(const OutgoingSender& out, std::uint64_t id, std::string png_base64) {
  std::string task = "set_clipboard_image";
  auto job = [png_base64 = std::move(png_base64)] { return place_image(png_base64); };
  auto placed = co_await run_blocking(std::move(task), std::move(job));
  if (auto failed = failure_reply(id, "clipboard_image", placed)) {
    co_await say(out, std::move(*failed));
    co_return;
  }
  log::event(log::Level::Info, kTarget, "image placed on the clipboard",
             {{"bytes", std::to_string(std::get<Result<std::size_t>>(placed).value())}});
  co_await say(out, reply::ack(id));
}

}  // namespace ks
