#pragma once
// What the server tells the phone in text frames: one compact JSON object per
// message, its kind in "t" first, then the fields in a fixed order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/writer.hpp"
#include "protocol/clipboard_event.hpp"

namespace ks {

struct AppEntry {
  std::string name;
  std::optional<std::string> bundle;  // left out when absent
  bool operator==(const AppEntry&) const = default;
};

struct ServerMsg {
  // Absent values are left out.
  struct ScreenStatus {
    bool available = false;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool operator==(const ScreenStatus&) const = default;
  };
  // `desktop` is left out when empty; `focused_app`, `volume` and `mac` are
  // written as null when absent, `focused_bundle` and `input_warning` left out.
  struct Welcome {
    std::string server_id;
    std::string server_name;
    std::string os;
    std::string desktop;
    std::string ver;
    std::optional<std::string> focused_app;
    std::optional<std::string> focused_bundle;
    std::optional<std::int64_t> volume;
    std::vector<std::string> caps;
    std::optional<std::string> mac;
    std::optional<std::string> input_warning;
    bool operator==(const Welcome&) const = default;
  };
  struct ApprovalPending {
    std::string server_name;
    bool operator==(const ApprovalPending&) const = default;
  };
  struct PairRequired {
    std::string server_id;
    bool operator==(const PairRequired&) const = default;
  };
  struct PairOk {
    std::string token;
    bool operator==(const PairOk&) const = default;
  };
  struct PairFail {
    std::string reason;
    std::uint8_t attempts_left = 0;
    bool operator==(const PairFail&) const = default;
  };
  struct Ack {
    std::uint64_t id = 0;
    bool operator==(const Ack&) const = default;
  };
  struct Nack {
    std::uint64_t id = 0;
    std::string code;
    std::string msg;
    bool operator==(const Nack&) const = default;
  };
  struct Pong {
    std::uint64_t id = 0;
    bool operator==(const Pong&) const = default;
  };
  struct Focus {
    std::string app;
    std::optional<std::string> bundle;  // left out when absent
    bool operator==(const Focus&) const = default;
  };
  struct Volume {
    std::int64_t value = 0;
    bool operator==(const Volume&) const = default;
  };
  struct Error {
    std::string code;
    std::string msg;
    bool operator==(const Error&) const = default;
  };
  struct Apps {
    std::vector<AppEntry> apps;
    bool operator==(const Apps&) const = default;
  };
  // `text` and `png_base64` are left out when absent.
  struct Clipboard {
    std::optional<std::string> text;
    std::optional<std::string> png_base64;
    bool concealed = false;
    bool operator==(const Clipboard&) const = default;
  };
  struct MacroProgress {
    std::uint64_t id = 0;
    std::uint64_t step = 0;  // 0-based
    std::uint64_t total = 0;
    std::string state;
    bool operator==(const MacroProgress&) const = default;
  };
  using Variant = std::variant<ScreenStatus, Welcome, ApprovalPending, PairRequired, PairOk, PairFail, Ack, Nack,
                               Pong, Focus, Volume, Error, Apps, Clipboard, MacroProgress>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ServerMsg(T&& v) : value(std::forward<T>(v)) {}

  Variant value;
  bool operator==(const ServerMsg&) const = default;
};

// Appends the compact JSON text of `msg`, e.g. {"t":"ack","id":7}.
void serialize_server_msg(const ServerMsg& msg, std::string& out);

// One entry of the "apps" list: {"name":...,"bundle":...}.
void serialize_app_entry(const AppEntry& entry, json::Writer& w);

// The clipboard message for a change or a clip_get: the PNG bytes in base64.
ServerMsg clipboard_message(ClipboardEvent event);

// A message serialised once, whose text every session that sends it shares: a clipboard
// change of megabytes costs one encoding however many phones watch.
using SharedMessage = std::shared_ptr<const std::string>;
SharedMessage share_server_msg(const ServerMsg& msg);
// The clipboard message of `event`, base64 and JSON text made once.
SharedMessage share_clipboard_event(ClipboardEvent event);

}  // namespace ks
