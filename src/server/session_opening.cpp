#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "approval/approval.hpp"
#include "logging/log.hpp"
#include "pairing_page/opener.hpp"
#include "protocol/client_msg.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/opening_limit.hpp"
#include "server/peer.hpp"
#include "server/session.hpp"
#include "server/session_loop.hpp"
#include "server/wake_timer.hpp"
#include "state/state.hpp"
#include "state/trust_saves.hpp"

namespace ks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
constexpr std::uint32_t kProtocolVersion = 1;
constexpr auto kHelloWait = 10s;
constexpr auto kApprovalWait = 45s;
constexpr std::uint8_t kAttemptsAfterDenial = 5;

// At most one approval dialog on the desktop at a time.
std::atomic<bool> g_dialog_up{false};

struct DialogSlot {
  DialogSlot() = default;
  DialogSlot(const DialogSlot&) = delete;
  DialogSlot& operator=(const DialogSlot&) = delete;
  ~DialogSlot() { g_dialog_up.store(false); }
};

// Runs `job` on a thread of its own, so that a child program that hangs holds that thread
// and no worker of the runtime, and waits for its answer at most `limit`: nothing when the
// time passed (the job goes on alone), `if_failed` when it threw or could not be started.
template <class T, class F>
asio::awaitable<std::optional<T>> answer_within(std::shared_ptr<Wake> wake, std::chrono::steady_clock::duration limit,
                                                T if_failed, F job) {
  struct Answer {
    std::mutex m;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  const bool started = start_blocking_thread([answer, wake, if_failed, job = std::move(job)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(job());
    } catch (...) {
      value.emplace(std::move(if_failed));
    }
    std::lock_guard lock(answer->m);
    answer->value = std::move(value);
    wake->notify();
  });
  if (!started) co_return if_failed;
  WakeTimer timer(co_await asio::this_coro::executor, wake, limit);
  for (;;) {
    {
      std::lock_guard lock(answer->m);
      if (answer->value) co_return std::move(answer->value);
    }
    if (timer.passed()) co_return std::nullopt;
    co_await wake->wait();
  }
}

struct Opening {
  Session& s;
  const SessionHandler& handler;
  IncomingReceiver& incoming;
  std::shared_ptr<Wake> wake;
  bool dialog_busy = false;  // no dialog was tried: another phone's is up, or dialogs rest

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

  // False, with the reason logged, while dialogs rest for this phone's address or for everyone.
  bool dialog_turn() {
    DialogTurn turn;
    {
      std::lock_guard lock(s.state->pairing_mutex);
      turn = s.state->dialog_pacer.turn(pin_peer_key(s.peer_address), std::chrono::steady_clock::now());
    }
    if (turn.kind == DialogTurn::Kind::Ask) return true;
    const char* text = turn.kind == DialogTurn::Kind::AddressResting
                           ? "no dialog for this address for another {} s after one was denied or unanswered; PIN it is"
                           : "approval dialogs are paused for another {} s; PIN it is";
    log::event(log::Level::Info, kTarget, fmt::format(fmt::runtime(text), turn.left.count()),
               {{"device", s.device_name}});
    return false;
  }

  // Counts a denied or unanswered dialog against the phone's address, and tells the person at
  // the computer when that pauses the dialogs for everyone.
  asio::awaitable<void> dialog_refused(DialogEnd end) {
    std::chrono::seconds pause;
    bool pin_paused;
    {
      std::lock_guard lock(s.state->pairing_mutex);
      const auto now = std::chrono::steady_clock::now();
      pause = s.state->dialog_pacer.ended(pin_peer_key(s.peer_address), end, now);
      pin_paused = s.state->pin_guard.paused_for(now).count() > 0;
    }
    if (pause.count() == 0) co_return;
    log::warn(kTarget, "approval dialogs paused for {} s: {} were denied or went unanswered within {} minutes{}",
              pause.count(), DialogPacer::kRefusedForEveryone,
              std::chrono::duration_cast<std::chrono::minutes>(DialogPacer::kWindow).count(),
              pin_paused ? "; PIN pairing is paused too" : "; the PIN still works");
    co_await handler.banner(s);
  }

  // The dialog's answer; nothing when it was not answered in time, Unavailable when it failed,
  // when dialogs rest or when another phone's dialog is still up (then `dialog_busy` is set).
  asio::awaitable<std::optional<ApprovalOutcome>> ask_at_the_computer(const std::string& computer_name) {
    if (!dialog_turn()) {
      dialog_busy = true;
      co_return ApprovalOutcome::Unavailable;
    }
    if (g_dialog_up.exchange(true)) {
      dialog_busy = true;
      log::event(log::Level::Info, kTarget, "a dialog for another phone is up; PIN it is", {{"device", s.device_name}});
      co_return ApprovalOutcome::Unavailable;
    }
    // The slot is free again once the dialog is gone, which may be long after our wait.
    auto slot = std::make_shared<DialogSlot>();
    auto job = [slot, phone = clean_device_name(s.device_name), computer = clean_device_name(computer_name)] {
      return ask_approval(phone, computer);
    };
    slot.reset();
    // The dialog stays up after the wait; its late answer is ignored.
    auto answer = co_await answer_within(wake, kApprovalWait, ApprovalOutcome::Unavailable, std::move(job));
    if (!answer) co_await dialog_refused(DialogEnd::Unanswered);
    else if (*answer == ApprovalOutcome::Denied) co_await dialog_refused(DialogEnd::Denied);
    co_return answer;
  }

  asio::awaitable<void> pin_takes_over(const std::string& server_id) {
    log::event(log::Level::Info, kTarget, "no answer at the computer; PIN it is", {{"device", s.device_name}});
    std::uint16_t port;
    {
      std::lock_guard lock(s.state->config_mutex);
      port = s.state->config.port;
    }
    // One page is enough for any number of phones: at most once a minute, and not again for a
    // phone that only found the dialog taken.
    bool due = false;
    if (!dialog_busy) {
      std::lock_guard lock(s.state->pairing_mutex);
      due = pairing_page::page_opening_due(s.state->page_opened_for_phone, std::chrono::steady_clock::now());
    }
    // The phone never waits for the opener, which may take seconds or stay as long as a browser.
    if (due) pairing_page::open_pairing_page_in_background(port, std::string(kTarget));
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
        // Its place was just taken: the link is closing, and a token nobody gets must not be saved.
        if (!opening_accepted(s)) co_return;
        Result<std::string> token = co_await save_paired_phone(s.state, hello.device_id, hello.device_name);
        if (!token) {
          log::error(kTarget, "persisting trusted device failed: {}", token.error().full());
          {
            ServerMsg item = ServerMsg::Error{"persist", "could not save pairing"};
            co_await say(std::move(item));
          }
          co_return;
        }
        pairing_saved(s, *token);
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
                                    IncomingReceiver incoming, OutgoingSender outgoing,
                                    asio::ip::address peer_address, OpeningSlot* opening) {
  Session s(std::move(outgoing), std::move(state));
  s.peer_address = peer_address;
  s.opening = opening;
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
    opening_token_hello(s);
    s.authenticated = true;
    log::event(log::Level::Info, kTarget, "authenticated with token", {{"device", s.device_name}});
    co_await handler->welcome(s);
  } else {
    // The strangers' room is full: refused before any dialog or page is shown for it.
    if (!opening_stranger_hello(s)) co_return Status{};
    co_await open.approval(*hello);
  }
  co_await run_session_loop(s, *handler, incoming, wake);
  co_return Status{};
}

}  // namespace ks
