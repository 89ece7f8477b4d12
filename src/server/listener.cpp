#include "server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "linux/descriptors.hpp"
#include "logging/log.hpp"
#include "runtime/once_per.hpp"
#include "server/peer.hpp"

namespace ks {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";
// Beyond a flood's connections in flight, so that a phone's SYN still finds room.
constexpr int kBacklog = 1024;
// Connections taken at once before the loop lets the thread's other work run.
constexpr int kBurst = 64;

Result<tcp::acceptor> bind_ipv4_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(tcp::v4(), ec);
  if (!ec) proc::keep_from_children(acc.native_handle());
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acc.listen(kBacklog, ec);
  if (ec) return error_from(ec).context(fmt::format("binding 0.0.0.0:{}", port));
  return acc;
}

// Hands an accepted socket on, or closes it.
void take(tcp::socket sock, const tcp::endpoint& peer, const LocalPeerRule& is_local, const AcceptedPeer& on_accept) {
  proc::keep_from_children(sock.native_handle());
  if (proc::among_last_descriptors(sock.native_handle())) {
    static OncePer warning(std::chrono::minutes(1));
    if (auto held_back = warning.due())
      log::warn(kTarget, "descriptors nearly used up: closing new connections ({} more closed since the last warning)",
                *held_back);
    boost::system::error_code ignored;
    sock.close(ignored);
    return;
  }
  if (!is_local(peer.address())) {
    log::event(log::Level::Warn, kTarget, "rejected non-local peer", {{"peer", peer_text(peer)}});
    boost::system::error_code ignored;
    sock.close(ignored);
    return;
  }
  on_accept(std::move(sock), peer);
}

asio::awaitable<Status> accept_loop(tcp::acceptor& acc, const LocalPeerRule& is_local, const AcceptedPeer& on_accept) {
  boost::system::error_code ec;
  acc.non_blocking(true, ec);
  for (;;) {
    tcp::endpoint peer;
    auto [accept_ec, sock] = co_await acc.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    ec = accept_ec;
    // Then whatever else waits, without a round through the runtime for each: connections that
    // come back at once would otherwise fill the backlog, and a phone's SYN would be dropped.
    for (int more = 0; !ec; ++more) {
      take(std::move(sock), peer, is_local, on_accept);
      if (more == kBurst) break;
      sock = acc.accept(peer, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || !ec) continue;
    if (proc::passing_accept_error(ec)) {
      log::warn(kTarget, "accepting a connection failed ({}); trying again in 100 ms", error_from(ec).full());
      asio::steady_timer pause(acc.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    co_return error_from(ec);
  }
}

// Runs both loops side by side until the first ends; it closes both acceptors, so the other
// ends too. Called on a strand, which the loops share. Plain tasks rather than the `||`
// operator, whose cancellation slots broke under the sanitizers when the loops retried an
// accept without descriptors left. The end is awaited on a timer, not a Wake: the timer's
// wait belongs to the context, which destroys it (and this frame) when it is torn down, while
// a Wake kept in the shared state would hold this frame in a cycle.
asio::awaitable<Status> accept_on_both(tcp::acceptor& v4, tcp::acceptor& v6, const LocalPeerRule& is_local,
                                       const AcceptedPeer& on_accept) {
  const auto strand = co_await asio::this_coro::executor;
  struct Join {
    explicit Join(const asio::any_io_executor& ex) : ended(ex, asio::steady_timer::time_point::max()) {}
    int running = 2;
    std::optional<Status> first;
    asio::steady_timer ended;
  };
  auto join = std::make_shared<Join>(strand);
  auto ended = [join, &v4, &v6](std::exception_ptr failure, Status status) {
    if (!join->first) join->first = failure ? Status(Error("the accept loop failed")) : std::move(status);
    boost::system::error_code ignored;
    v4.close(ignored);
    v6.close(ignored);
    if (--join->running == 0) join->ended.cancel();
  };
  asio::co_spawn(strand, accept_loop(v4, is_local, on_accept), ended);
  asio::co_spawn(strand, accept_loop(v6, is_local, on_accept), ended);
  while (join->running > 0) co_await join->ended.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*join->first);
}

}  // namespace

Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

Result<tcp::acceptor> bind_ipv6_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::os(errno).context("creating IPv6 socket");
  auto fail = [fd](std::string context) {
    Error e = Error::os(errno).context(std::move(context));
    ::close(fd);
    return e;
  };
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setting v6-only");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setting reuse");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("setting nonblocking");
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fmt::format("binding [::]:{}", port));
  if (::listen(fd, kBacklog) != 0) return fail("listening on IPv6");
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return error_from(ec).context("handing the IPv6 listener to the runtime");
  }
  return acc;
}

asio::awaitable<Status> serve_listeners(std::uint16_t port, LocalPeerRule is_local, AcceptedPeer on_accept) {
  auto ex = co_await asio::this_coro::executor;
  auto v4 = bind_ipv4_listener(ex, port);
  if (!v4) co_return std::move(v4).error();
  log::info(kTarget, "listening on 0.0.0.0:{}", port);
  auto v6 = bind_ipv6_listener(ex, port);
  if (!v6) {
    log::warn(kTarget, "no IPv6 listener ({}); phones can only dial IPv4", v6.error().full());
    co_return co_await accept_loop(*v4, is_local, on_accept);
  }
  log::info(kTarget, "listening on [::]:{}", port);
  // Each listener has its own loop, so a steady stream on one never keeps the other waiting;
  // the first to fail ends both.
  auto both = accept_on_both(*v4, *v6, is_local, on_accept);
  Status ended = co_await asio::co_spawn(asio::make_strand(ex), std::move(both), asio::use_awaitable);
  co_return ended;
}

}  // namespace ks
