/*
 * Keeps the list of this computer's network links that `is_local_peer` uses to judge a peer,
 * reading it once at start and again whenever the link-events socket has notices.
 * `follow_local_networks` does the first read, then spawns `follow`, which waits until the socket
 * is readable, empties it, and reads the links again. Each read replaces the whole list; a failed
 * read keeps the last list.
 */
#include "server/local_networks.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "netiface/link_events.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/peer.hpp"

namespace ks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrown_server::server";

asio::awaitable<void> read_links(LocalNetworks& networks) {
  // `list_links` runs on the blocking pool, so this executor is not held while the system is
  // asked.
  auto job = [] { return netiface::list_links(); };
  auto links = co_await run_blocking_result("read_links", std::move(job));
  if (!links) {
    log::warn(kTarget,
              "could not read this computer's addresses ({}); peers outside the private ranges are judged by the "
              "last ones read",
              links.error().full());
    co_return;
  }
  networks.replace(std::move(links).value());
}

// Empties the socket; false when it failed for good.
bool drain(int fd) {
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    // ENOBUFS: notices were lost, which the next read of the links makes up for.
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    // True only when the socket was emptied (EAGAIN); a zero-byte read or any other errno means it
    // failed for good.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

asio::awaitable<void> follow(asio::posix::stream_descriptor notices, std::shared_ptr<LocalNetworks> networks) {
  for (;;) {
    auto [ec] =
        co_await notices.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    // A failed drain ends following for good; peers are then judged by the last list read.
    if (ec || !drain(notices.native_handle())) {
      log::warn(kTarget,
                "stopped following this computer's addresses ({}); peers outside the private ranges are judged by "
                "the last ones read",
                ec ? ec.message() : Error::os(errno).full());
      co_return;
    }
    // One read covers every notice of the batch; those that come meanwhile wait in the socket.
    co_await read_links(*networks);
  }
}

}  // namespace

bool LocalNetworks::admits(const asio::ip::address& peer) const {
  std::shared_ptr<const std::vector<netiface::Link>> links;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock and the peer is judged outside it, so `replace`
    // can swap in a new list meanwhile; the old vector lives until its last holder lets go.
    links = links_;
  }
  return is_local_peer(peer, *links);
}

void LocalNetworks::replace(std::vector<netiface::Link> links) {
  auto fresh = std::make_shared<const std::vector<netiface::Link>>(std::move(links));
  std::lock_guard lock(mutex_);
  links_ = std::move(fresh);
}

asio::awaitable<std::shared_ptr<LocalNetworks>> follow_local_networks() {
  auto ex = co_await asio::this_coro::executor;
  auto networks = std::make_shared<LocalNetworks>();
  auto fd = netiface::open_link_events_socket();
  if (!fd)
    log::warn(kTarget,
              "not following this computer's addresses ({}); peers outside the private ranges are judged by those "
              "at start",
              fd.error().full());
  // The socket was opened before this read, so changes made during it wait there as notices for
  // `follow`.
  co_await read_links(*networks);
  if (fd) asio::co_spawn(ex, follow(asio::posix::stream_descriptor(ex, *fd), networks), asio::detached);
  co_return networks;
}

}  // namespace ks
