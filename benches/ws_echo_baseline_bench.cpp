// The cost of the WebSocket stack alone, for comparison with the server under
// benches/ws_load.py: a minimal Beast server on Asio coroutines that reads every
// frame and drops it. Usage: ws_echo_baseline_bench PORT [pool] (runs until SIGTERM or SIGINT,
// then prints "records: N", the 5-byte pointer records it read). As many threads as the CPUs it
// may use: by default all running one I/O context, Beast's usual layout; with "pool" each
// running a context of its own, connections spread over them in turn, as the server does.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

static asio::awaitable<void> listen(unsigned short port, std::vector<asio::any_io_executor> homes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(tcp::v4(), port));
  for (std::size_t turn = 0;; ++turn) {
    auto home = homes.empty() ? asio::make_strand(ex) : homes[turn % homes.size()];
    auto s = co_await acc.async_accept(home, asio::use_awaitable);
    asio::co_spawn(s.get_executor(), session(std::move(s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool pool = argc > 2 && std::string_view(argv[2]) == "pool";
  const unsigned threads = ks::usable_cpus();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < (pool ? threads : 1); ++i) contexts.push_back(std::make_unique<asio::io_context>(pool ? 1 : threads));
  std::vector<asio::any_io_executor> homes;
  if (pool)
    for (auto& c : contexts) homes.push_back(c->get_executor());
  auto& first = *contexts.front();
  asio::co_spawn(first, listen(static_cast<unsigned short>(std::atoi(argv[1])), homes), asio::detached);
  asio::signal_set stop(first, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) {
    for (auto& c : contexts) c->stop();
  });
  std::vector<std::thread> running;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& c : contexts) work.push_back(asio::make_work_guard(*c));
  for (unsigned i = 1; i < threads; ++i) running.emplace_back([&, i] { contexts[pool ? i : 0]->run(); });
  first.run();
  for (auto& t : running) t.join();
  std::printf("records: %llu\n", g_record_bytes.load() / 5);
}
