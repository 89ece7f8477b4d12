#pragma once
// Typed text and key combinations as strokes of one key held with modifiers, for the
// backends that press keys by code.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "input/key_names.hpp"

namespace ks {

// Each character as `press(modifiers, key)`; characters with no key on a US layout are skipped.
template <class Press>
Status type_text(std::string_view text, Press&& press) {
  for (char32_t c : utf8_code_points(text)) {
    auto k = char_key_code(c);
    if (!k) continue;
    const std::vector<KeyCode> mods = k->second ? std::vector<KeyCode>{kKeyLeftShift} : std::vector<KeyCode>{};
    if (Status s = press(mods, k->first); !s) return s;
  }
  return {};
}

// A combination as one `press(modifiers, key)`; an unknown key fails and sends nothing.
template <class Press>
Status press_combo(const std::string& key, const std::vector<std::string>& mods, Press&& press) {
  auto code = parse_key_name(key);
  if (!code) return Error::format("no Linux key code for {}", key);
  return press(modifier_codes(mods), *code);
}

}  // namespace ks
