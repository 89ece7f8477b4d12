#include "linux/uinput_access.hpp"

#include <fcntl.h>

namespace ks {

bool uinput_writable(UinputSys& sys) {
  int fd = sys.open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  sys.close(fd);
  return true;
}

}  // namespace ks
