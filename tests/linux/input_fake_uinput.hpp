#pragma once
// A stand-in for the uinput system calls that records each call and each
// written record, and fails where a test tells it to.

#include <linux/uinput.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linux/uinput_sys.hpp"

namespace ks::testing {

// Records every call as a line and hands out scripted failures.
class FakeUinput final : public UinputSys {
 public:
  std::vector<std::string> calls;
  std::vector<std::vector<unsigned char>> records;  // every write, byte for byte
  std::vector<unsigned char> setup_bytes;
  int open_errno = 0;
  std::optional<std::pair<unsigned long, int>> reject;  // the ioctl that fails
  std::deque<int> write_results;  // scripted: -errno, 0, or a byte count; empty = accept all
  timespec clock{1700000000, 123456789};

  int open(const char* path, int flags) override {
    calls.push_back(fmt::format("open {} {:#x}", path, flags));
    if (open_errno) {
      errno = open_errno;
      return -1;
    }
    return 7;
  }
  int ioctl_value(int fd, unsigned long request, int value) override {
    calls.push_back(fmt::format("ioctl {} {:#x} {}", fd, request, value));
    if (reject && reject->first == request && reject->second == value) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  int ioctl_pointer(int fd, unsigned long request, const void* arg) override {
    calls.push_back(fmt::format("ioctl {} {:#x} setup", fd, request));
    auto p = static_cast<const unsigned char*>(arg);
    setup_bytes.assign(p, p + sizeof(uinput_setup));
    if (reject && reject->first == request) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    int r = static_cast<int>(size);
    if (!write_results.empty()) {
      r = write_results.front();
      write_results.pop_front();
    }
    if (r < 0) {
      errno = -r;
      return -1;
    }
    auto p = static_cast<const unsigned char*>(data);
    if (r > 0) records.emplace_back(p, p + r);
    calls.push_back(fmt::format("write {} {}", fd, size));
    return r;
  }
  int close(int fd) override {
    calls.push_back(fmt::format("close {}", fd));
    return 0;
  }
  void pause(std::chrono::milliseconds d) override { calls.push_back(fmt::format("pause {}", d.count())); }
  timespec wall_clock() override { return clock; }

  // Each record as "type code value", reports as "SYN".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.size() != 24) {
        out.push_back(fmt::format("partial {}", r.size()));
        continue;
      }
      std::uint16_t type, code;
      std::int32_t value;
      std::memcpy(&type, &r[16], 2);
      std::memcpy(&code, &r[18], 2);
      std::memcpy(&value, &r[20], 4);
      if (type == 0 && code == 0 && value == 0) out.push_back("SYN");
      else out.push_back(fmt::format("{} {} {}", type == 1 ? "KEY" : type == 2 ? "REL" : "?", code, value));
    }
    return out;
  }
};

}  // namespace ks::testing
