#pragma once
// A virtual mouse and keyboard made through /dev/uinput.

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "input/buttons.hpp"
#include "input/key_names.hpp"
#include "linux/uinput_sys.hpp"

namespace ks {

inline constexpr std::uint16_t kEvSyn = 0, kEvKey = 1, kEvRel = 2;
inline constexpr std::uint16_t kSynReport = 0;
inline constexpr std::uint16_t kRelX = 0, kRelY = 1, kRelHWheel = 6, kRelWheel = 8;

// Owns the descriptor; destroying it removes the virtual device, then closes.
class UinputDevice {
 public:
  UinputDevice(UinputSys& sys, int fd) : sys_(&sys), fd_(fd) {}
  UinputDevice(UinputDevice&& other) noexcept : sys_(other.sys_), fd_(other.fd_) { other.fd_ = -1; }
  UinputDevice& operator=(UinputDevice&& other) noexcept;
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;
  ~UinputDevice() { release(); }

  UinputSys& sys() const { return *sys_; }
  int fd() const { return fd_; }

 private:
  void release();
  UinputSys* sys_;
  int fd_;
};

// Opens /dev/uinput and creates the device; takes at least 120 ms.
Result<UinputDevice> create_uinput_device(UinputSys& sys = system_uinput());

// Writes one 24-byte event record stamped with the wall-clock time.
Status emit_input_event(UinputDevice& device, std::uint16_t type, std::uint16_t code, std::int32_t value);

// Holds the modifiers (in order) around one tap of the key, each change followed by a report.
Status press_key_with_modifiers(UinputDevice& device, const std::vector<KeyCode>& modifiers, KeyCode key);

}  // namespace ks
