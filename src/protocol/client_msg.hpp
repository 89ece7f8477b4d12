#pragma once
// protocol/: the wire messages and their codecs (pure data, no sockets).
//
// The phone's messages: one JSON value per text frame, an object with its
// kind in "t" (anywhere among the members) or an array whose first element is
// the kind and whose others are the fields in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "protocol/buttons.hpp"
#include "protocol/macro_step.hpp"

namespace ks {

struct ClientMsg {
  struct Hello {
    std::uint32_t proto = 0;
    std::string device_id;
    std::string device_name;
    std::optional<std::string> token;
    bool operator==(const Hello&) const = default;
  };
  struct PairRequest {
    std::string pin;
    std::string device_id;
    std::string device_name;
    bool operator==(const PairRequest&) const = default;
  };
  struct ScreenWatch {
    bool on = false;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> fps;
    std::optional<bool> tiles;
    bool operator==(const ScreenWatch&) const = default;
  };
  struct Click {
    MouseButton btn = MouseButton::L;
    std::optional<std::uint64_t> id;
    bool operator==(const Click&) const = default;
  };
  struct Button {
    MouseButton btn = MouseButton::L;
    ButtonDirection dir = ButtonDirection::Down;
    std::optional<std::uint64_t> id;
    bool operator==(const Button&) const = default;
  };
  struct MoveAbs {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> id;
    bool operator==(const MoveAbs&) const = default;
  };
  struct KeyText {
    std::string text;
    std::optional<std::uint64_t> id;
    bool operator==(const KeyText&) const = default;
  };
  struct KeyCombo {
    std::vector<std::string> mods;
    std::string key;
    std::optional<std::uint64_t> id;
    bool operator==(const KeyCombo&) const = default;
  };
  struct Media {
    std::string act;
    std::optional<std::int64_t> value;
    std::optional<std::uint64_t> id;
    bool operator==(const Media&) const = default;
  };
  struct Power {
    std::string act;
    std::optional<std::uint64_t> id;
    bool operator==(const Power&) const = default;
  };
  struct Ping {
    std::uint64_t id = 0;
    bool operator==(const Ping&) const = default;
  };
  struct ClipGet {
    std::uint64_t id = 0;
    bool operator==(const ClipGet&) const = default;
  };
  struct ClipSet {
    std::string text;
    std::uint64_t id = 0;
    bool operator==(const ClipSet&) const = default;
  };
  struct ClipSetImage {
    std::string png_base64;  // decoded by the request handler
    std::uint64_t id = 0;
    bool operator==(const ClipSetImage&) const = default;
  };
  struct ClipWatch {
    bool on = false;
    std::uint64_t id = 0;
    bool operator==(const ClipWatch&) const = default;
  };
  struct AppsList {
    std::uint64_t id = 0;
    bool operator==(const AppsList&) const = default;
  };
  struct MacroRun {
    std::uint64_t id = 0;
    std::string name;  // empty when the phone left it out
    std::vector<MacroStep> steps;
    bool operator==(const MacroRun&) const = default;
  };
  // In declared order: the order of the names in the unknown-kind error.
  using Variant = std::variant<Hello, PairRequest, ScreenWatch, Click, Button, MoveAbs, KeyText, KeyCombo,
                               Media, Power, Ping, ClipGet, ClipSet, ClipSetImage, ClipWatch, AppsList, MacroRun>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ClientMsg(T&& v) : value(std::forward<T>(v)) {}

  Variant value;
  bool operator==(const ClientMsg&) const = default;
};

// The value of "t": "hello", "pair_request", ...
std::string_view client_msg_kind(const ClientMsg& msg);

// Reads the text of one text frame. The error's text is what the phone is
// told in a "bad_json" error; errors of the envelope (syntax, form, "t") end
// with "at line L column C", errors of the fields carry no position. A text of
// more than 65536 values fails with "too many values".
Result<ClientMsg> parse_client_msg(std::string_view text);

}  // namespace ks
