#include "linux/uinput_access.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ks {

bool uinput_writable() {
  int fd = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace ks
