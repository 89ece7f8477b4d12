#include "server/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace ks {

namespace {

// Idle seconds before the first probe, seconds between probes, probes lost before the end.
constexpr int kKeepIdle = 10;
constexpr int kKeepInterval = 5;
constexpr int kKeepCount = 3;

void set_int(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

void tune_phone_socket(boost::asio::ip::tcp::socket& socket) {
  // Two messages in a row (an ack then its reply) must not wait for Nagle.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdle);
  set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepInterval);
  set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
}

std::optional<std::chrono::milliseconds> since_last_data(boost::asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace ks
