#include "linux/uinput_access.hpp"

#include <fcntl.h>

#include <cerrno>

namespace ks {

bool uinput_writable(UinputSys& sys) {
  int fd = sys.open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  sys.close(fd);
  return true;
}

bool uinput_present(UinputSys& sys) {
  int fd = sys.open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    sys.close(fd);
    return true;
  }
  // No node, or a node with no module behind it.
  return errno != ENOENT && errno != ENODEV && errno != ENXIO;
}

}  // namespace ks
