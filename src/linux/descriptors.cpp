/*
 * Helpers for the server's descriptors: close-on-exec marking, a check against the open-file soft
 * limit, and a filter for accept errors worth retrying.
 */
#include "linux/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace ks::proc {

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool among_last_descriptors(int fd) {
  rlimit limit{};
  // An unreadable or unlimited limit never reports scarcity.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // With a limit of 1024, descriptor 1008 or above counts as among the last, since 1008 + 16 =
  // 1024.
  return static_cast<rlim_t>(fd) + kSpareDescriptors >= limit.rlim_cur;
}

bool passing_accept_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED;
}

}  // namespace ks::proc
