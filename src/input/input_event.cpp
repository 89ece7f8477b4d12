/*
 * Names the input events and builds their debug text for the log. A visitor with one overload per
 * variant alternative produces forms such as `Click { btn: L }`. Typed text is reduced to its
 * count of UTF-8 characters, so its content never reaches the log. Combo modifiers and key are
 * quoted through the JSON debug helper.
 */
#include "input/input_event.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/errors.hpp"

namespace ks {
namespace {

// Whole numbers keep a ".0" so an absolute position reads as the float it is.
std::string float_form(double v) {
  // A finite whole number below 1e16 in magnitude gets one decimal, so 3 prints as "3.0". Larger,
  // NaN or infinite values use fmt's default form.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). For example, "héllo" is 6 bytes
  // but gives 5.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct DebugForm {
  std::string operator()(const InputEvent::MoveRel& e) const {
    return fmt::format("MoveRel {{ dx: {}, dy: {} }}", e.dx, e.dy);
  }
  std::string operator()(const InputEvent::MoveAbs& e) const {
    return fmt::format("MoveAbs {{ x: {}, y: {} }}", float_form(e.x), float_form(e.y));
  }
  std::string operator()(const InputEvent::Scroll& e) const {
    return fmt::format("Scroll {{ dx: {}, dy: {} }}", e.dx, e.dy);
  }
  std::string operator()(const InputEvent::Click& e) const {
    return fmt::format("Click {{ btn: {} }}", button_name(e.btn));
  }
  std::string operator()(const InputEvent::ButtonDir& e) const {
    return fmt::format("ButtonDir {{ btn: {}, dir: {} }}", button_name(e.btn), direction_name(e.dir));
  }
  std::string operator()(const InputEvent::Text& e) const {
    return fmt::format("Text {{ chars: {} }}", char_count(e.text));
  }
  std::string operator()(const InputEvent::Combo& e) const {
    std::string mods;
    for (const auto& m : e.mods) {
      if (!mods.empty()) mods += ", ";
      // Each modifier is quoted and joined with ", ", so the list stays readable even when a name
      // holds spaces or quotes.
      mods += json::quoted_debug(m);
    }
    return fmt::format("Combo {{ mods: [{}], key: {} }}", mods, json::quoted_debug(e.key));
  }
};

}  // namespace

const char* button_name(MouseButton b) {
  switch (b) {
    case MouseButton::L: return "L";
    case MouseButton::M: return "M";
    case MouseButton::R: return "R";
  }
  // Reached only for a value outside the three named buttons.
  return "?";
}

const char* direction_name(ButtonDirection d) { return d == ButtonDirection::Down ? "Down" : "Up"; }

bool is_pointer_event(const InputEvent& e) {
  return std::holds_alternative<InputEvent::MoveRel>(e.value) ||
         std::holds_alternative<InputEvent::MoveAbs>(e.value) ||
         std::holds_alternative<InputEvent::Scroll>(e.value);
}

std::string debug_form(const InputEvent& e) { return std::visit(DebugForm{}, e.value); }

}  // namespace ks
