/*
 * Turns each input event into uinput event records on the backend's device. A visitor picks the
 * case of the event's variant, writes the key or relative-axis records, and closes each change
 * with a synchronization report. Text and key combinations go through the shared typing helpers,
 * which call back into the taps and modifier presses defined here.
 */
#include "linux/uinput_backend.hpp"

#include <climits>

#include <fmt/format.h>

#include "input/key_strokes.hpp"

namespace ks {
namespace {

// Holds a reference to the backend's device for the length of one visit and owns nothing.
struct Apply {
  UinputDevice& dev;

  Status report() const { return emit_input_event(dev, kEvSyn, kSynReport, 0); }

  // An axis of zero writes no record, and both axes share one report, so a move of (0, 0) still
  // writes the report alone.
  Status axes(std::uint16_t code_a, std::int32_t a, std::uint16_t code_b, std::int32_t b) const {
    if (a != 0) {
      if (Status s = emit_input_event(dev, kEvRel, code_a, a); !s) return s;
    }
    if (b != 0) {
      if (Status s = emit_input_event(dev, kEvRel, code_b, b); !s) return s;
    }
    return report();
  }

  Status key(std::uint16_t code, std::int32_t value) const {
    if (Status s = emit_input_event(dev, kEvKey, code, value); !s) return s;
    return report();
  }

  // A tap is two key changes, each with its own report.
  Status tap(std::uint16_t code) const {
    if (Status s = key(code, 1); !s) return s;
    return key(code, 0);
  }

  Status operator()(const InputEvent::MoveRel& e) const { return axes(kRelX, e.dx, kRelY, e.dy); }
  // Absolute moves are accepted and ignored, with success returned.
  Status operator()(const InputEvent::MoveAbs&) const { return {}; }
  // The wheel counts upwards, the phone's dy downwards.
  Status operator()(const InputEvent::Scroll& e) const {
    // Negating INT32_MIN would overflow, so it maps to INT32_MAX; a dy of 3 becomes a wheel value
    // of -3.
    std::int32_t up = e.dy == INT32_MIN ? INT32_MAX : -e.dy;
    return axes(kRelWheel, up, kRelHWheel, e.dx);
  }
  Status operator()(const InputEvent::Click& e) const { return tap(linux_button_code(e.btn)); }
  Status operator()(const InputEvent::ButtonDir& e) const {
    return key(linux_button_code(e.btn), e.dir == ButtonDirection::Down ? 1 : 0);
  }
  Status operator()(const InputEvent::Text& e) const {
    return type_text(e.text, [this](const std::vector<KeyCode>& mods, KeyCode k) {
      // Keys with no modifiers are a plain press and release; others go through
      // press_key_with_modifiers.
      return mods.empty() ? tap(k) : press_key_with_modifiers(dev, mods, k);
    });
  }
  Status operator()(const InputEvent::Combo& e) const {
    return press_combo(e.key, e.mods, [this](const std::vector<KeyCode>& mods, KeyCode k) {
      return press_key_with_modifiers(dev, mods, k);
    });
  }
};

}  // namespace

Status UinputBackend::apply(const InputEvent& event) { return std::visit(Apply{device_}, event.value); }

}  // namespace ks
