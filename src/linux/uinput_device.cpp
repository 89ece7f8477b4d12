/*
 * Creates a virtual input device through /dev/uinput and writes event records to it.
 * create_uinput_device opens the node, enables each capability, sets the identity and creates the
 * device, then hands the descriptor to a UinputDevice, which destroys the device and closes the
 * descriptor when released. emit_input_event writes one record, and press_key_with_modifiers
 * builds key sequences from it, following each change with a synchronization report. Every system
 * call goes through the UinputSys passed in.
 */
#include "linux/uinput_device.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cerrno>
#include <cstring>

namespace ks {
namespace {

constexpr unsigned long kSetEvBit = 0x40045564, kSetKeyBit = 0x40045565, kSetRelBit = 0x40045566;
constexpr unsigned long kDevSetup = 0x405c5503, kDevCreate = 0x5501, kDevDestroy = 0x5502;
// The request numbers are written out but checked against the kernel header at compile time, so a
// header that differs stops the build.
static_assert(kSetEvBit == UI_SET_EVBIT && kSetKeyBit == UI_SET_KEYBIT && kSetRelBit == UI_SET_RELBIT);
static_assert(kDevSetup == UI_DEV_SETUP && kDevCreate == UI_DEV_CREATE && kDevDestroy == UI_DEV_DESTROY);
// These sizes fix the layout of the setup block and of each record written below.
static_assert(sizeof(uinput_setup) == 92 && sizeof(input_event) == 24);

constexpr const char* kDeviceName = "Kestrown virtual input";

Error open_error(int err) {
  if (err == ENOENT) {
    return Error(
        "/dev/uinput does not exist, the uinput kernel module is not loaded. `sudo modprobe uinput` loads it, and "
        "the installer makes that permanent.");
  }
  if (err == EACCES || err == EPERM) {
    return Error(
        "no permission to open /dev/uinput. Kestrown installs a udev rule for this; run `kestrown-server --install` "
        "once, then log out and back in.");
  }
  return Error::os(err).context("opening /dev/uinput");
}

// The capabilities in the order they are enabled: event types, buttons and keys, axes.
std::vector<std::pair<unsigned long, int>> capability_requests() {
  std::vector<std::pair<unsigned long, int>> out = {{kSetEvBit, kEvKey}, {kSetEvBit, kEvRel}, {kSetEvBit, kEvSyn},
                                                    {kSetKeyBit, kBtnLeft}, {kSetKeyBit, kBtnRight},
                                                    {kSetKeyBit, kBtnMiddle}};
  // Enables every key code from 1 to 248, in addition to the three buttons above.
  for (int key = 1; key <= 248; ++key) out.emplace_back(kSetKeyBit, key);
  for (int axis : {kRelX, kRelY, kRelWheel, kRelHWheel}) out.emplace_back(kSetRelBit, axis);
  return out;
}

}  // namespace

UinputDevice& UinputDevice::operator=(UinputDevice&& other) noexcept {
  // Releasing first destroys the device this object held. The self-check keeps a self-move from
  // destroying the very device it would keep.
  if (this != &other) {
    release();
    sys_ = other.sys_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UinputDevice::release() {
  if (fd_ < 0) return;
  sys_->ioctl_value(fd_, kDevDestroy, 0);
  sys_->close(fd_);
  // Setting -1 makes a later release, such as the destructor of a moved-from object, do nothing.
  fd_ = -1;
}

Result<UinputDevice> create_uinput_device(UinputSys& sys) {
  int fd = sys.open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return open_error(errno);
  UinputDevice device(sys, fd);  // cleans up on every failure below

  for (auto [request, value] : capability_requests()) {
    if (sys.ioctl_value(fd, request, value) < 0) {
      return Error::format("uinput rejected a capability ({:#x}, {})", request, value);
    }
  }

  uinput_setup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1d6b;
  setup.id.product = 0x0104;
  setup.id.version = 1;
  // The memset zeroed the last byte and at most size - 1 bytes are copied, so the name always ends
  // in a NUL.
  std::strncpy(setup.name, kDeviceName, sizeof setup.name - 1);
  setup.ff_effects_max = 0;
  if (sys.ioctl_pointer(fd, kDevSetup, &setup) < 0) return Error("uinput setup failed");
  if (sys.ioctl_value(fd, kDevCreate, 0) < 0) return Error("uinput could not create the device");

  // Returns only after the pause, which is made through sys like every other call here.
  sys.pause(std::chrono::milliseconds(120));
  return device;
}

Status emit_input_event(UinputDevice& device, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  timespec now = device.sys().wall_clock();
  input_event record;
  std::memset(&record, 0, sizeof record);
  if (now.tv_sec >= 0) {  // a clock before the epoch leaves both fields at 0
    record.input_event_sec = now.tv_sec;
    // Nanoseconds become microseconds: 1,500,000 ns is stored as 1500.
    record.input_event_usec = now.tv_nsec / 1000;
  }
  record.type = type;
  record.code = code;
  record.value = value;

  const auto* data = reinterpret_cast<const unsigned char*>(&record);
  std::size_t left = sizeof record;
  while (left > 0) {
    ssize_t n = device.sys().write(device.fd(), data, left);
    // An interrupted write is retried with the same remaining bytes; a partial write advances past
    // what was taken.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno).context("writing to /dev/uinput");
    // A write of zero bytes would otherwise loop forever, so it ends the attempt.
    if (n == 0) return Error("failed to write whole buffer").context("writing to /dev/uinput");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

Status key_change(UinputDevice& device, KeyCode key, std::int32_t value) {
  if (Status s = emit_input_event(device, kEvKey, key, value); !s) return s;
  return emit_input_event(device, kEvSyn, kSynReport, 0);
}

}  // namespace

Status press_key_with_modifiers(UinputDevice& device, const std::vector<KeyCode>& modifiers, KeyCode key) {
  for (KeyCode m : modifiers) {
    if (Status s = key_change(device, m, 1); !s) return s;  // modifiers pressed so far stay down
  }
  // The key is released only when its press was written, but the modifiers are released in reverse
  // order either way. With modifiers {A, B} and key K the sequence is A down, B down, K down, K
  // up, B up, A up. The result is the key's status, so a failed release is not reported.
  Status result = key_change(device, key, 1);
  if (result) result = key_change(device, key, 0);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    (void)key_change(device, *it, 0);  // a failed release does not stop the others
  }
  return result;
}

}  // namespace ks
