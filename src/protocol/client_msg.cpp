/*
 * Parses one text frame from the phone into a ClientMsg and names a parsed message's kind.
 * json::read_tagged_document parses the envelope and resolves "t" against kKinds to an index. The
 * switch then picks that kind's field table, and json::read_variant_as fills the matching
 * alternative. kKinds, the Variant's order and the case numbers have to agree, because the tag's
 * index chooses the case and client_msg_kind reads a name back by the variant's index.
 */
#include "protocol/client_msg.hpp"

#include "json/mapping.hpp"
#include "json/reader.hpp"
#include "protocol/wire_buttons.hpp"

namespace ks {
namespace {

using json::field;
using json::Field;
using json::Presence;
using json::Record;
using C = ClientMsg;

// Indexed both by the reader's tag index and by ClientMsg::Variant::index(), so each entry's
// position must equal its alternative's position; the static_assert checks only the count.
constexpr std::string_view kKinds[] = {
    "hello",    "pair_request", "screen_watch", "click",          "button",     "move_abs",
    "key_text", "key_combo",    "media",        "power",          "ping",       "clip_get",
    "clip_set", "clip_set_image", "clip_watch", "apps_list",      "macro_run"};
static_assert(std::size(kKinds) == std::variant_size_v<ClientMsg::Variant>);
constexpr json::TagSpec kTag{"t", "internally tagged enum ClientMsg", kKinds, false};

// Listed in each struct's declared order, the order in which the array form of a message gives its
// fields.
constexpr Field<C::Hello> kHello[] = {field<&C::Hello::proto>("proto"), field<&C::Hello::device_id>("device_id"),
                                      field<&C::Hello::device_name>("device_name"),
                                      field<&C::Hello::token>("token")};
constexpr Field<C::PairRequest> kPairRequest[] = {field<&C::PairRequest::pin>("pin"),
                                                  field<&C::PairRequest::device_id>("device_id"),
                                                  field<&C::PairRequest::device_name>("device_name")};
constexpr Field<C::ScreenWatch> kScreenWatch[] = {
    field<&C::ScreenWatch::on>("on"), field<&C::ScreenWatch::max_width>("max_width"),
    field<&C::ScreenWatch::fps>("fps"), field<&C::ScreenWatch::tiles>("tiles")};
constexpr Field<C::Click> kClick[] = {field<&C::Click::btn>("btn"), field<&C::Click::id>("id")};
constexpr Field<C::Button> kButton[] = {field<&C::Button::btn>("btn"), field<&C::Button::dir>("dir"),
                                        field<&C::Button::id>("id")};
constexpr Field<C::MoveAbs> kMoveAbs[] = {field<&C::MoveAbs::x>("x"), field<&C::MoveAbs::y>("y"),
                                          field<&C::MoveAbs::id>("id")};
constexpr Field<C::KeyText> kKeyText[] = {field<&C::KeyText::text>("text"), field<&C::KeyText::id>("id")};
constexpr Field<C::KeyCombo> kKeyCombo[] = {field<&C::KeyCombo::mods>("mods"), field<&C::KeyCombo::key>("key"),
                                            field<&C::KeyCombo::id>("id")};
constexpr Field<C::Media> kMedia[] = {field<&C::Media::act>("act"), field<&C::Media::value>("value"),
                                      field<&C::Media::id>("id")};
constexpr Field<C::Power> kPower[] = {field<&C::Power::act>("act"), field<&C::Power::id>("id")};
constexpr Field<C::Ping> kPing[] = {field<&C::Ping::id>("id")};
constexpr Field<C::ClipGet> kClipGet[] = {field<&C::ClipGet::id>("id")};
constexpr Field<C::ClipSet> kClipSet[] = {field<&C::ClipSet::text>("text"), field<&C::ClipSet::id>("id")};
constexpr Field<C::ClipSetImage> kClipSetImage[] = {field<&C::ClipSetImage::png_base64>("png_base64"),
                                                    field<&C::ClipSetImage::id>("id")};
constexpr Field<C::ClipWatch> kClipWatch[] = {field<&C::ClipWatch::on>("on"), field<&C::ClipWatch::id>("id")};
constexpr Field<C::AppsList> kAppsList[] = {field<&C::AppsList::id>("id")};
// Only name is marked Defaulted, which is what leaves it empty when missing; steps holds MacroStep
// values, for which macro_step.cpp provides a decode overload.
constexpr Field<C::MacroRun> kMacroRun[] = {field<&C::MacroRun::id>("id"),
                                            field<&C::MacroRun::name>("name", Presence::Defaulted),
                                            field<&C::MacroRun::steps>("steps")};

// Reads T through rec and wraps it as a ClientMsg, so every case of the switch returns the same
// type.
template <class T>
Result<ClientMsg> read_kind(const json::TaggedDocument& doc, const Record<T>& rec) {
  return json::read_variant_as<ClientMsg>(doc, rec);
}

}  // namespace

// Relies on kKinds matching Variant's order: a Ping message gives kKinds[10], "ping".
std::string_view client_msg_kind(const ClientMsg& msg) { return kKinds[msg.value.index()]; }

Result<ClientMsg> parse_client_msg(std::string_view text) {
  // A message of the largest size could hold millions of tiny values, each far larger
  // parsed than written; no real message needs more than a few thousand.
  constexpr std::size_t kMaxValues = 65536;
  auto doc = json::read_tagged_document(text, kTag, kMaxValues);
  if (!doc) return std::move(doc).error();
  // doc->kind is the position of "t" in kKinds, so case 3 is "click" and case 16 is "macro_run".
  switch (doc->kind) {
    case 0: return read_kind<C::Hello>(*doc, {"struct variant ClientMsg::Hello", kHello});
    case 1: return read_kind<C::PairRequest>(*doc, {"struct variant ClientMsg::PairRequest", kPairRequest});
    case 2: return read_kind<C::ScreenWatch>(*doc, {"struct variant ClientMsg::ScreenWatch", kScreenWatch});
    case 3: return read_kind<C::Click>(*doc, {"struct variant ClientMsg::Click", kClick});
    case 4: return read_kind<C::Button>(*doc, {"struct variant ClientMsg::Button", kButton});
    case 5: return read_kind<C::MoveAbs>(*doc, {"struct variant ClientMsg::MoveAbs", kMoveAbs});
    case 6: return read_kind<C::KeyText>(*doc, {"struct variant ClientMsg::KeyText", kKeyText});
    case 7: return read_kind<C::KeyCombo>(*doc, {"struct variant ClientMsg::KeyCombo", kKeyCombo});
    case 8: return read_kind<C::Media>(*doc, {"struct variant ClientMsg::Media", kMedia});
    case 9: return read_kind<C::Power>(*doc, {"struct variant ClientMsg::Power", kPower});
    case 10: return read_kind<C::Ping>(*doc, {"struct variant ClientMsg::Ping", kPing});
    case 11: return read_kind<C::ClipGet>(*doc, {"struct variant ClientMsg::ClipGet", kClipGet});
    case 12: return read_kind<C::ClipSet>(*doc, {"struct variant ClientMsg::ClipSet", kClipSet});
    case 13: return read_kind<C::ClipSetImage>(*doc, {"struct variant ClientMsg::ClipSetImage", kClipSetImage});
    case 14: return read_kind<C::ClipWatch>(*doc, {"struct variant ClientMsg::ClipWatch", kClipWatch});
    case 15: return read_kind<C::AppsList>(*doc, {"struct variant ClientMsg::AppsList", kAppsList});
    // default takes index 16, MacroRun, the last entry of kKinds; a new kind needs its own case
    // before it.
    default: return read_kind<C::MacroRun>(*doc, {"struct variant ClientMsg::MacroRun", kMacroRun});
  }
}

}  // namespace ks
