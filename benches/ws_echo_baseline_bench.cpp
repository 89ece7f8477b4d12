// The cost of the WebSocket stack alone, for comparison with the server under
// benches/ws_load.py: a minimal Beast server on Asio coroutines that reads every
// frame and drops it. Usage: ws_echo_baseline_bench PORT (runs until SIGTERM or SIGINT,
// then prints "records: N", the 5-byte pointer records it read).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/cpus.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

static std::atomic<unsigned long long> g_record_bytes{0};

static asio::awaitable<void> session(tcp::socket s) {
  beast::websocket::stream<beast::tcp_stream> ws(std::move(s));
  co_await ws.async_accept(asio::use_awaitable);
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (ws.got_binary()) g_record_bytes.fetch_add(n, std::memory_order_relaxed);
    if (ws.got_text()) {  // answers text, as the hello is answered
      ws.text(true);
      co_await ws.async_write(b.data(), asio::as_tuple(asio::use_awaitable));
    }
  }
}

static asio::awaitable<void> listen(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(tcp::v4(), port));
  for (;;) {
    auto s = co_await acc.async_accept(asio::make_strand(ex), asio::use_awaitable);
    asio::co_spawn(s.get_executor(), session(std::move(s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  asio::io_context io;
  asio::co_spawn(io, listen(static_cast<unsigned short>(std::atoi(argv[1]))), asio::detached);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ks::usable_cpus(); ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  std::printf("records: %llu\n", g_record_bytes.load() / 5);
}
