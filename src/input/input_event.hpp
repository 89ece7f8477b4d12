#pragma once
// One pointer or keyboard action on its way to the injector thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "input/buttons.hpp"

namespace ks {

struct InputEvent {
  // Relative motion in pixels; dx > 0 to the right, dy > 0 downwards.
  struct MoveRel {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
  };
  // Absolute position: counted, but no injecting backend acts on it.
  struct MoveAbs {
    double x = 0;
    double y = 0;
  };
  // Scroll steps; dy > 0 scrolls down, dx > 0 scrolls right.
  struct Scroll {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
  };
  struct Click {
    MouseButton btn = MouseButton::L;
  };
  struct ButtonDir {
    MouseButton btn = MouseButton::L;
    ButtonDirection dir = ButtonDirection::Down;
  };
  struct Text {
    std::string text;
  };
  struct Combo {
    std::vector<std::string> mods;
    std::string key;
  };
  using Variant = std::variant<MoveRel, MoveAbs, Scroll, Click, ButtonDir, Text, Combo>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  InputEvent(T&& v) : value(std::forward<T>(v)) {}

  Variant value;
};

const char* button_name(MouseButton b);      // "L", "M", "R"
const char* direction_name(ButtonDirection d);  // "Down", "Up"

// MoveRel, MoveAbs and Scroll.
bool is_pointer_event(const InputEvent& e);

// The form the injector logs, e.g. `MoveRel { dx: 4, dy: -2 }`; typed text shows
// only its length, `Text { chars: 5 }`.
std::string debug_form(const InputEvent& e);

}  // namespace ks
