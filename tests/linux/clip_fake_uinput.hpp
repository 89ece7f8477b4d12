#pragma once
// A uinput stand-in that records the devices made and the key records
// written, for machines without /dev/uinput.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "linux/uinput_sys.hpp"

namespace ks::testing {

class FakeUinput : public UinputSys {
 public:
  struct Record {
    std::uint16_t type, code;
    std::int32_t value;
    bool operator==(const Record&) const = default;
  };

  int devices_made = 0;
  int devices_destroyed = 0;
  std::vector<Record> records;
  // Fails the write with this index (counted over all writes), -1 for never.
  int fail_write_at = -1;

  int open(const char*, int) override { return 900 + devices_made; }
  int ioctl_value(int, unsigned long request, int) override {
    if (request == 0x5501) ++devices_made;
    if (request == 0x5502) ++devices_destroyed;
    return 0;
  }
  int ioctl_pointer(int, unsigned long, const void*) override { return 0; }
  ssize_t write(int, const void* data, std::size_t size) override {
    if (int(writes_++) == fail_write_at) {
      errno = EIO;
      return -1;
    }
    const auto* b = static_cast<const unsigned char*>(data);
    Record r{};
    std::memcpy(&r.type, b + 16, 2);
    std::memcpy(&r.code, b + 18, 2);
    std::memcpy(&r.value, b + 20, 4);
    records.push_back(r);
    return static_cast<ssize_t>(size);
  }
  int close(int) override { return 0; }
  void pause(std::chrono::milliseconds) override {}
  timespec wall_clock() override { return {0, 0}; }

  // The codes of the key presses seen, in order.
  std::vector<std::uint16_t> presses() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : records)
      if (r.type == 1 && r.value == 1) out.push_back(r.code);
    return out;
  }

 private:
  std::size_t writes_ = 0;
};

}  // namespace ks::testing
