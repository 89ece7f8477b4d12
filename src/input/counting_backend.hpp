#pragma once
// Counts events instead of injecting them: dry-run mode, and the fallback when
// no real backend can be opened.

#include <cstdint>

#include "input/input_backend.hpp"

namespace ks {

class CountingBackend final : public InputBackend {
 public:
  Status apply(const InputEvent& event) override;
  std::optional<std::string> shutdown() override;

  std::uint64_t moves() const { return moves_; }
  std::uint64_t scrolls() const { return scrolls_; }
  std::uint64_t clicks() const { return clicks_; }
  std::uint64_t keys() const { return keys_; }

 private:
  std::string counters() const;
  std::uint64_t moves_ = 0;
  std::uint64_t scrolls_ = 0;
  std::uint64_t clicks_ = 0;
  std::uint64_t keys_ = 0;
};

}  // namespace ks
