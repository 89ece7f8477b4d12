#pragma once
// The few system calls the uinput device makes, behind one seam so the exact
// requests and records can be checked where no /dev/uinput exists.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>

namespace ks {

class UinputSys {
 public:
  virtual ~UinputSys() = default;
  // Each returns what the system call does: -1 with errno set on failure.
  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl_value(int fd, unsigned long request, int value) = 0;
  virtual int ioctl_pointer(int fd, unsigned long request, const void* arg) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int close(int fd) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  virtual timespec wall_clock() = 0;
};

// The real system calls.
UinputSys& system_uinput();

}  // namespace ks
