#pragma once

#include "input/input_backend.hpp"
#include "linux/uinput_device.hpp"

namespace ks {

// Injects through the kernel: every desktop sees an ordinary input device.
class UinputBackend final : public InputBackend {
 public:
  explicit UinputBackend(UinputDevice device) : device_(std::move(device)) {}
  Status apply(const InputEvent& event) override;
  std::optional<std::string> shutdown() override { return std::nullopt; }

 private:
  UinputDevice device_;
};

}  // namespace ks
