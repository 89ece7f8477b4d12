#pragma once
// Slow work started by request dispatch without waiting for it: input replies from the
// injector thread, and media, power, volume and applications jobs on blocking threads.
// Each task answers the phone through its own clone of the outgoing sender.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "input/injector_queue.hpp"
#include "protocol/server_msg.hpp"
#include "server/outgoing.hpp"

namespace ks {

inline constexpr std::chrono::seconds kInputReplyWait{3};

// Queues the event for the injector, waiting for room. With an id the injector's answer
// reaches the phone as ack or nack from a task of its own; without one nothing is reported.
boost::asio::awaitable<void> send_input(const InjectorSender& injector, const OutgoingSender& out,
                                        std::optional<std::uint64_t> id, InputEvent event);

// Waits up to 3 s for the injector's answer and tells the phone.
boost::asio::awaitable<void> await_input_reply(ReplyReceiver reply, std::uint64_t id, OutgoingSender out);

// The error for a request the closed injector queue did not take.
Error injector_unavailable(InjectorRequest request);

boost::asio::awaitable<void> run_media_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act);
boost::asio::awaitable<void> run_power_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act);
boost::asio::awaitable<void> run_mute_toggle(OutgoingSender out, std::optional<std::uint64_t> id);
boost::asio::awaitable<void> run_volume_action(OutgoingSender out, std::optional<std::uint64_t> id, std::string act,
                                               std::optional<std::int64_t> value);
boost::asio::awaitable<void> run_apps_list(OutgoingSender out, std::uint64_t id);

// The applications a phone can start; there is no such list on this platform.
Result<std::vector<AppEntry>> list_applications();

// Starts `task` on its own on the caller's executor; nothing waits for it, and it is not
// cancelled when the session ends.
boost::asio::awaitable<void> start_task(boost::asio::awaitable<void> task);

}  // namespace ks
