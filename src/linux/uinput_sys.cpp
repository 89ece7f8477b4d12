/*
 * Forwards each UinputSys call unchanged to the matching system or library call, so the device
 * code runs against the real kernel.
 */
#include "linux/uinput_sys.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace ks {
namespace {

class SystemUinput final : public UinputSys {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int ioctl_value(int fd, unsigned long request, int value) override { return ::ioctl(fd, request, value); }
  int ioctl_pointer(int fd, unsigned long request, const void* arg) override { return ::ioctl(fd, request, arg); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int close(int fd) override { return ::close(fd); }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  timespec wall_clock() override {
    // ts starts zeroed, so a failed clock_gettime yields time zero.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  }
};

}  // namespace

UinputSys& system_uinput() {
  // A function-local static, built once on first use and the same object for every caller.
  static SystemUinput sys;
  return sys;
}

}  // namespace ks
