/*
 * Serializes server messages as JSON objects that start with "t", followed by the members of the
 * variant's alternative. serialize_server_msg writes "t" from kTags by the variant's index, then
 * std::visit calls the Fields::body overload for the alternative. Each overload writes its members
 * through small helpers that decide whether an absent optional is left out or written as null.
 * share_server_msg serializes once into a shared string that many owners can hold. The clipboard
 * helpers turn a ClipboardEvent into a Clipboard message, with its PNG base64-encoded.
 */
#include "protocol/server_msg.hpp"

#include "protocol/base64.hpp"

namespace ks {
namespace {

using S = ServerMsg;

// Borrows the writer of the object being written; each helper writes a key and then its value, so
// the caller opens and closes the object around the calls.
struct Fields {
  json::Writer& w;

  void text(std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
  }
  void flag(std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
  }
  void uint(std::string_view key, std::uint64_t v) {
    w.key(key);
    w.uinteger(v);
  }
  void sint(std::string_view key, std::int64_t v) {
    w.key(key);
    w.integer(v);
  }
  // Left out when absent.
  void text_if(std::string_view key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
  }
  void uint_if(std::string_view key, const std::optional<std::uint32_t>& v) {
    if (v) uint(key, *v);
  }
  // Written as null when absent.
  void text_or_null(std::string_view key, const std::optional<std::string>& v) {
    if (v) return text(key, *v);
    w.key(key);
    w.null();
  }
  void sint_or_null(std::string_view key, const std::optional<std::int64_t>& v) {
    if (v) return sint(key, *v);
    w.key(key);
    w.null();
  }
  // An empty vector still writes its key, with [].
  void texts(std::string_view key, const std::vector<std::string>& v) {
    w.key(key);
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  }

  // Each body writes only members, never the enclosing braces, and its order of calls is the order
  // of keys on the wire.
  void body(const S::ScreenStatus& m) {
    flag("available", m.available);
    text_if("reason", m.reason);
    uint_if("width", m.width);
    uint_if("height", m.height);
  }
  void body(const S::Welcome& m) {
    text("server_id", m.server_id);
    text("server_name", m.server_name);
    text("os", m.os);
    // An empty desktop is left out entirely. Of the optionals, focused_app, volume and mac always
    // appear (null when absent), and focused_bundle and input_warning only when present.
    if (!m.desktop.empty()) text("desktop", m.desktop);
    text("ver", m.ver);
    text_or_null("focused_app", m.focused_app);
    text_if("focused_bundle", m.focused_bundle);
    sint_or_null("volume", m.volume);
    texts("caps", m.caps);
    text_or_null("mac", m.mac);
    text_if("input_warning", m.input_warning);
  }
  void body(const S::ApprovalPending& m) { text("server_name", m.server_name); }
  void body(const S::PairRequired& m) { text("server_id", m.server_id); }
  void body(const S::PairOk& m) { text("token", m.token); }
  void body(const S::PairFail& m) {
    text_if("reason", m.reason);
    uint("attempts_left", m.attempts_left);
  }
  void body(const S::Ack& m) { uint("id", m.id); }
  void body(const S::Nack& m) {
    uint("id", m.id);
    text("code", m.code);
    text("msg", m.msg);
  }
  void body(const S::Pong& m) { uint("id", m.id); }
  void body(const S::Focus& m) {
    text("app", m.app);
    text_if("bundle", m.bundle);
  }
  void body(const S::Volume& m) { sint("value", m.value); }
  void body(const S::Error& m) {
    text("code", m.code);
    text("msg", m.msg);
  }
  // Entries go through serialize_app_entry, which opens and closes each entry's object itself.
  void body(const S::Apps& m) {
    w.key("apps");
    w.begin_array();
    for (const auto& e : m.apps) serialize_app_entry(e, w);
    w.end_array();
  }
  void body(const S::Clipboard& m) {
    text_if("text", m.text);
    text_if("png_base64", m.png_base64);
    // concealed is always written, even when text and image are both absent.
    flag("concealed", m.concealed);
  }
  void body(const S::MacroProgress& m) {
    uint("id", m.id);
    uint("step", m.step);
    uint("total", m.total);
    text("state", m.state);
  }
};

// Must follow ServerMsg::Variant's order, since the tag is looked up by index(); the static_assert
// checks only the count.
constexpr std::string_view kTags[] = {"screen_status", "welcome", "approval_pending", "pair_required", "pair_ok",
                                      "pair_fail",     "ack",     "nack",             "pong",          "focus",
                                      "volume",        "error",   "apps",             "clipboard",     "macro_progress"};
static_assert(std::size(kTags) == std::variant_size_v<ServerMsg::Variant>);

}  // namespace

// Writes a whole object, unlike the body overloads, because each app is one element of the array.
void serialize_app_entry(const AppEntry& entry, json::Writer& w) {
  w.begin_object();
  Fields f{w};
  f.text("name", entry.name);
  f.text_if("bundle", entry.bundle);
  w.end_object();
}

void serialize_server_msg(const ServerMsg& msg, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  Fields f{w};
  f.text("t", kTags[msg.value.index()]);
  std::visit([&](const auto& m) { f.body(m); }, msg.value);
  w.end_object();
}

// Takes the event by value so its text moves into the message. The image is encoded here, so a
// 3000-byte PNG becomes 4000 characters of base64.
ServerMsg clipboard_message(ClipboardEvent event) {
  S::Clipboard m;
  m.text = std::move(event.text);
  if (event.png) m.png_base64 = base64_encode(*event.png);
  m.concealed = event.concealed;
  return m;
}

SharedMessage share_server_msg(const ServerMsg& msg) {
  auto text = std::make_shared<std::string>();
  // Room for a long clipboard text at once: growing to it would take up to twice as much.
  if (const auto* c = std::get_if<S::Clipboard>(&msg.value))
    text->reserve(128 + (c->text ? c->text->size() : 0) + (c->png_base64 ? c->png_base64->size() : 0));
  serialize_server_msg(msg, *text);
  return text;
}

// The event is moved into clipboard_message, so its text is not copied before serialization.
SharedMessage share_clipboard_event(ClipboardEvent event) { return share_server_msg(clipboard_message(std::move(event))); }

}  // namespace ks
