// Feeds arbitrary frames to parse_client_msg. Every accepted message, written
// back as JSON, must read to the same message; every error text must survive
// the trip to the phone inside a "bad_json" error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/base64.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/server_msg.hpp"

namespace {

using namespace ks;

struct Out {
  std::string s;
  bool first = true;

  void key(std::string_view k) {
    s += first ? "" : ",";
    first = false;
    json::write_string(s, k);
    s += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(s, v);
  }
  void num(std::string_view k, std::uint64_t v) { key(k), s += fmt::format("{}", v); }
  void snum(std::string_view k, std::int64_t v) { key(k), s += fmt::format("{}", v); }
  void real(std::string_view k, double v) { key(k), s += fmt::format("{}", v); }
  void flag(std::string_view k, bool v) { key(k), s += v ? "true" : "false"; }
  template <class T, class F>
  void opt(std::string_view k, const std::optional<T>& v, F f) {
    if (v) (this->*f)(k, *v);
  }
  void texts(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    s += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      json::write_string(s, v[i]);
    }
    s += ']';
  }
};

const char* button(MouseButton b) { return b == MouseButton::L ? "l" : b == MouseButton::M ? "m" : "r"; }

std::string step_json(const MacroStep& step) {
  Out o;
  o.s = "{";
  o.text("k", macro_step_kind(step));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MacroStep::Shortcut>) o.texts("mods", m.mods), o.text("key", m.key);
        if constexpr (std::is_same_v<T, MacroStep::Text>) o.text("text", m.text);
        if constexpr (std::is_same_v<T, MacroStep::Delay>) o.num("ms", m.ms);
        if constexpr (std::is_same_v<T, MacroStep::Url>) o.text("url", m.url);
        if constexpr (std::is_same_v<T, MacroStep::App>) o.text("app", m.app);
        if constexpr (std::is_same_v<T, MacroStep::Media>) o.text("act", m.act), o.opt("value", m.value, &Out::snum);
        if constexpr (std::is_same_v<T, MacroStep::Shell>) o.text("cmd", m.cmd);
      },
      step.value);
  return o.s + "}";
}

std::string msg_json(const ClientMsg& msg) {
  Out o;
  o.s = "{";
  o.text("t", client_msg_kind(msg));
  using C = ClientMsg;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, C::Hello>) {
          o.num("proto", m.proto), o.text("device_id", m.device_id), o.text("device_name", m.device_name);
          o.opt("token", m.token, &Out::text);
        } else if constexpr (std::is_same_v<T, C::PairRequest>) {
          o.text("pin", m.pin), o.text("device_id", m.device_id), o.text("device_name", m.device_name);
        } else if constexpr (std::is_same_v<T, C::ScreenWatch>) {
          o.flag("on", m.on);
          if (m.max_width) o.num("max_width", *m.max_width);
          if (m.fps) o.num("fps", *m.fps);
          o.opt("tiles", m.tiles, &Out::flag);
        } else if constexpr (std::is_same_v<T, C::Click>) {
          o.text("btn", button(m.btn)), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::Button>) {
          o.text("btn", button(m.btn)), o.text("dir", m.dir == ButtonDirection::Down ? "down" : "up");
          o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::MoveAbs>) {
          o.real("x", m.x), o.real("y", m.y), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::KeyText>) {
          o.text("text", m.text), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::KeyCombo>) {
          o.texts("mods", m.mods), o.text("key", m.key), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::Media>) {
          o.text("act", m.act), o.opt("value", m.value, &Out::snum), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::Power>) {
          o.text("act", m.act), o.opt("id", m.id, &Out::num);
        } else if constexpr (std::is_same_v<T, C::ClipSet>) {
          o.text("text", m.text), o.num("id", m.id);
        } else if constexpr (std::is_same_v<T, C::ClipSetImage>) {
          o.text("png_base64", m.png_base64), o.num("id", m.id);
        } else if constexpr (std::is_same_v<T, C::ClipWatch>) {
          o.flag("on", m.on), o.num("id", m.id);
        } else if constexpr (std::is_same_v<T, C::MacroRun>) {
          o.num("id", m.id), o.text("name", m.name);
          o.key("steps");
          o.s += '[';
          for (std::size_t i = 0; i < m.steps.size(); ++i) o.s += (i ? "," : "") + step_json(m.steps[i]);
          o.s += ']';
        } else {
          o.num("id", m.id);  // ping, clip_get, apps_list
        }
      },
      msg.value);
  return o.s + "}";
}

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "check failed: {}\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto msg = parse_client_msg(frame);
  if (msg.ok()) {
    std::string again = msg_json(*msg);
    auto back = parse_client_msg(again);
    check(back.ok(), "a written message reads back");
    check(*back == *msg, "a written message reads back unchanged");
  } else {
    std::string out;
    serialize_server_msg(ServerMsg::Error{"bad_json", msg.error().full()}, out);
    auto doc = json::read_document(out);
    check(doc.ok(), "a bad_json error is valid JSON");
    check(doc->members.size() == 3 && doc->members[2].value.text == msg.error().full(),
          "a bad_json error carries the reader's text");
  }

  auto decoded = base64_decode(frame);
  std::span<const std::uint8_t> bytes(data, size);
  auto round = base64_decode(base64_encode(bytes));
  check(round.ok() && std::equal(round->begin(), round->end(), bytes.begin(), bytes.end()),
        "base64 round trip");
  if (decoded.ok()) check(decoded->size() <= size * 3 / 4 + 1, "base64 output is bounded");
  return 0;
}
