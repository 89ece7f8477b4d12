/*
 * Marks a descriptor close-on-exec, changing it only when the flag is not yet set.
 */
#include "linux/cloexec.hpp"

#include <fcntl.h>

namespace ks::proc {

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace ks::proc
