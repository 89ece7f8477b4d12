#pragma once
// --doctor: what this computer offers for input injection, and a live probe of it.

#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"

namespace ks {

using PointerPos = std::pair<std::int16_t, std::int16_t>;

// The pointer's root-window position on DISPLAY, asked over a connection of its own.
std::optional<PointerPos> pointer_position();

// Prints the report; always succeeds.
Status run_doctor();

}  // namespace ks
