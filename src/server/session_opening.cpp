#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "approval/approval.hpp"
#include "logging/log.hpp"
#include "pairing_page/opener.hpp"
#include "protocol/client_msg.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/session.hpp"
#include "server/session_loop.hpp"
#include "server/wake_timer.hpp"
#include "state/state.hpp"

namespace ks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
constexpr std::uint32_t kProtocolVersion = 1;
constexpr auto kHelloWait = 10s;
constexpr auto kApprovalWait = 45s;
constexpr std::uint8_t kAttemptsAfterDenial = 5;

struct Opening {
  Session& s;
  const SessionHandler& handler;
  IncomingReceiver& incoming;
  std::shared_ptr<Wake> wake;

  asio::awaitable<void> say(ServerMsg msg) { co_await queue_message(s.outgoing, std::move(msg)); }

  // The first frame, nothing when the phone went away, or nothing with `timed_out` set.
  asio::awaitable<std::optional<IncomingFrame>> first_frame(bool& timed_out) {
    WakeTimer limit(co_await asio::this_coro::executor, wake, kHelloWait);
    for (;;) {
      if (auto f = incoming.try_receive()) co_return f;
      if (incoming.finished()) co_return std::nullopt;
      if (limit.passed()) {
        timed_out = true;
        co_return std::nullopt;
      }
      co_await wake->wait();
    }
  }

  bool token_valid(const ClientMsg::Hello& hello) {
    if (!hello.token) return false;
    std::lock_guard lock(s.state->config_mutex);
    return verify_device_token(s.state->config, hello.device_id, *hello.token);
  }

  // The dialog's answer; nothing when it was not answered in time, Unavailable when it failed.
  asio::awaitable<std::optional<ApprovalOutcome>> ask_at_the_computer(const std::string& computer_name) {
    struct Answer {
      std::mutex m;
      std::optional<ApprovalOutcome> outcome;
    };
    auto answer = std::make_shared<Answer>();
    const bool started = start_blocking_thread(
        [answer, wake = wake, phone = clean_device_name(s.device_name), computer = clean_device_name(computer_name)] {
          ApprovalOutcome outcome = ApprovalOutcome::Unavailable;  // also when the dialog job fails
          try {
            outcome = ask_approval(phone, computer);
          } catch (...) {
          }
          std::lock_guard lock(answer->m);
          answer->outcome = outcome;
          wake->notify();
        });
    if (!started) co_return ApprovalOutcome::Unavailable;
    // The dialog stays up after the wait; its late answer lands in `answer` and is ignored.
    WakeTimer limit(co_await asio::this_coro::executor, wake, kApprovalWait);
    for (;;) {
      {
        std::lock_guard lock(answer->m);
        if (answer->outcome) co_return answer->outcome;
      }
      if (limit.passed()) co_return std::nullopt;
      co_await wake->wait();
    }
  }

  asio::awaitable<void> pin_takes_over(const std::string& server_id) {
    log::event(log::Level::Info, kTarget, "no answer at the computer; PIN it is", {{"device", s.device_name}});
    std::uint16_t port;
    {
      std::lock_guard lock(s.state->config_mutex);
      port = s.state->config.port;
    }
    if (auto opened = pairing_page::open_pairing_page(port); !opened)
      log::info(kTarget, "could not open the pairing page ({}); the PIN is above", opened.error().message());
    {
      ServerMsg item = ServerMsg::PairRequired{server_id};
      co_await say(std::move(item));
    }
  }

  asio::awaitable<void> approval(const ClientMsg::Hello& hello) {
    std::string server_id, name;
    {
      std::lock_guard lock(s.state->config_mutex);
      server_id = s.state->config.server_id;
      name = s.state->config.name;
    }
    {
      ServerMsg item = ServerMsg::ApprovalPending{name};
      co_await say(std::move(item));
    }
    auto outcome = co_await ask_at_the_computer(name);
    if (!outcome) {
      log::info("kestrown_server::approval", "nobody answered the dialog in {}s; the PIN takes over",
                std::chrono::duration_cast<std::chrono::seconds>(kApprovalWait).count());
      co_await pin_takes_over(server_id);
      co_return;
    }
    switch (*outcome) {
      case ApprovalOutcome::Approved: {
        Result<std::string> token = [&] {
          std::lock_guard lock(s.state->config_mutex);
          return add_trusted_device(s.state->config, hello.device_id, hello.device_name);
        }();
        if (!token) {
          log::error(kTarget, "persisting trusted device failed: {}", token.error().full());
          {
            ServerMsg item = ServerMsg::Error{"persist", "could not save pairing"};
            co_await say(std::move(item));
          }
          co_return;
        }
        s.authenticated = true;
        log::event(log::Level::Info, kTarget, "approved at the computer", {{"device", s.device_name}});
        {
          ServerMsg item = ServerMsg::PairOk{std::move(*token)};
          co_await say(std::move(item));
        }
        co_await handler.welcome(s);
        co_return;
      }
      case ApprovalOutcome::Denied:
        log::event(log::Level::Info, kTarget, "denied at the computer", {{"device", s.device_name}});
        {
          ServerMsg item = ServerMsg::PairFail{"denied", kAttemptsAfterDenial};
          co_await say(std::move(item));
        }
        {
          ServerMsg item = ServerMsg::PairRequired{server_id};
          co_await say(std::move(item));
        }
        co_return;
      case ApprovalOutcome::Unavailable:
        co_await pin_takes_over(server_id);
        co_return;
    }
  }
};

}  // namespace

asio::awaitable<Status> run_session(std::shared_ptr<ServerState> state, SessionHandlerPtr handler,
                                    IncomingReceiver incoming, OutgoingSender outgoing) {
  Session s(std::move(outgoing), std::move(state));
  auto wake = std::make_shared<Wake>();
  incoming.notify_on(wake);
  Opening open{s, *handler, incoming, wake};

  bool timed_out = false;
  auto first = co_await open.first_frame(timed_out);
  if (!first) co_return Error(timed_out ? "hello timeout" : "closed before hello");
  auto* text = std::get_if<IncomingFrame::Text>(&first->value);
  if (!text) co_return Status{};  // a binary first frame: closed without a word

  auto parsed = parse_client_msg(text->text);
  auto* hello = parsed ? std::get_if<ClientMsg::Hello>(&parsed->value) : nullptr;
  if (!hello) {
    {
      ServerMsg item = ServerMsg::Error{"expected_hello", "first message must be hello"};
      co_await open.say(std::move(item));
    }
    co_return Status{};
  }
  s.device_name = hello->device_name;
  s.device_id = hello->device_id;
  if (hello->proto != kProtocolVersion)
    {
      ServerMsg item = ServerMsg::Error{"proto", fmt::format("server speaks v{}", kProtocolVersion)};
      co_await open.say(std::move(item));
    }

  if (open.token_valid(*hello)) {
    s.authenticated = true;
    log::event(log::Level::Info, kTarget, "authenticated with token", {{"device", s.device_name}});
    co_await handler->welcome(s);
  } else {
    co_await open.approval(*hello);
  }
  co_await run_session_loop(s, *handler, incoming, wake);
  co_return Status{};
}

}  // namespace ks
