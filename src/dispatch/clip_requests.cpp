/*
 * Serves the phone's clipboard get and set requests by running each job on the blocking pool and
 * turning its outcome into replies. A get queues the shared snapshot message and then an ack. Both
 * setters go through write_for_phone, which maps a job that did not finish to nack "panic" and a
 * failed Result to a nack with the request's own code. They ack only when write_for_phone returns
 * a byte count.
 */
#include "dispatch/clip_requests.hpp"

#include <functional>
#include <optional>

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

// Runs a clipboard write on a blocking thread; a failure goes to the phone as nack `code`
// ("panic" when the job did not run to its end). Gives the bytes written, none after a nack.
asio::awaitable<std::optional<std::size_t>> write_for_phone(const OutgoingSender& out, std::uint64_t id,
                                                            const char* code, std::string task,
                                                            std::function<Result<std::size_t>()> job) {
  auto outcome = co_await run_blocking(std::move(task), std::move(job));
  if (const auto* failed = std::get_if<JobFailure>(&outcome)) {
    co_await say(out, reply::nack(id, "panic", failed->description));
    co_return std::nullopt;
  }
  // Past the JobFailure check the variant holds the job's Result, so std::get cannot throw here.
  auto& written = std::get<Result<std::size_t>>(outcome);
  if (!written) {
    co_await say(out, reply::nack(id, code, written.error().full()));
    co_return std::nullopt;
  }
  co_return *written;
}

Result<std::size_t> place_text(const std::string& text) {
  // The Status error is moved into the Result. On success the count is the string's byte length,
  // not its character count.
  if (Status written = write_clipboard_text(text); !written) return std::move(written).error();
  return text.size();
}

// The decoded image's size once it is on the clipboard.
Result<std::size_t> place_image(const std::string& png_base64) {
  // A base64 decoding error returns before any clipboard write, so an undecodable payload never
  // reaches the clipboard.
  auto bytes = base64_decode(png_base64);
  if (!bytes) return std::move(bytes).error();
  if (Status written = write_clipboard_png(*bytes); !written) return std::move(written).error();
  return bytes->size();
}

}  // namespace

asio::awaitable<void> serve_clip_get(OutgoingSender out, std::uint64_t id) {
  std::string task = "clipboard_snapshot";
  // Serialised there too: megabytes of JSON take tens of milliseconds to write out.
  auto job = [] { return share_clipboard_event(clipboard_snapshot()); };
  auto snapshot = co_await run_blocking(std::move(task), std::move(job));
  if (auto* failed = std::get_if<JobFailure>(&snapshot)) {
    co_await say(out, reply::nack(id, "panic", failed->description));
    co_return;
  }
  // The snapshot is queued before the ack, so the phone receives the clipboard message before its
  // request is acknowledged.
  co_await queue_shared_message(out, std::get<SharedMessage>(std::move(snapshot)));
  co_await say(out, reply::ack(id));
}

asio::awaitable<void> serve_clip_set(OutgoingSender out, std::uint64_t id, std::string text) {
  std::string task = "write_clipboard_text";
  std::function<Result<std::size_t>()> job = [text = std::move(text)] { return place_text(text); };
  if (co_await write_for_phone(out, id, "clipboard", std::move(task), std::move(job))) co_await say(out, reply::ack(id));
}

asio::awaitable<void> serve_clip_set_image(OutgoingSender out, std::uint64_t id, std::string png_base64) {
  std::string task = "set_clipboard_image";
  std::function<Result<std::size_t>()> job = [png_base64 = std::move(png_base64)] { return place_image(png_base64); };
  auto bytes = co_await write_for_phone(out, id, "clipboard_image", std::move(task), std::move(job));
  // After a nack nothing more is sent and nothing is logged.
  if (!bytes) co_return;
  log::event(log::Level::Info, kTarget, "image placed on the clipboard", {{"bytes", std::to_string(*bytes)}});
  co_await say(out, reply::ack(id));
}

}  // namespace ks
