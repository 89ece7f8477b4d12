/*
 * Reads one macro step from a JSON value that has already been parsed, and names a step's kind.
 * json::split_tagged resolves the "k" member against kKinds to an index. The switch then reads
 * that kind's fields with its table through json::read_variant_as. decode puts parse_macro_step in
 * the fill-in-place form used for the elements of "steps".
 */
#include "protocol/macro_step.hpp"

#include "json/mapping.hpp"
#include "json/tagged.hpp"

namespace ks {
namespace {

using json::field;
using json::Field;
using json::Presence;
using json::Record;
using M = MacroStep;

// Positions match MacroStep::Variant, so kKinds[index()] names a step and a tag index picks its
// case: "delay" is 2.
constexpr std::string_view kKinds[] = {"shortcut", "text", "delay", "url", "app", "media", "shell"};
constexpr json::TagSpec kTag{"k", "internally tagged enum MacroStep", kKinds, true};

// mods is Defaulted, so a shortcut step may leave it out and get an empty list, while key must be
// given.
constexpr Field<M::Shortcut> kShortcut[] = {field<&M::Shortcut::mods>("mods", Presence::Defaulted),
                                            field<&M::Shortcut::key>("key")};
constexpr Field<M::Text> kText[] = {field<&M::Text::text>("text")};
constexpr Field<M::Delay> kDelay[] = {field<&M::Delay::ms>("ms")};
constexpr Field<M::Url> kUrl[] = {field<&M::Url::url>("url")};
constexpr Field<M::App> kApp[] = {field<&M::App::app>("app")};
constexpr Field<M::Media> kMedia[] = {field<&M::Media::act>("act"), field<&M::Media::value>("value")};
constexpr Field<M::Shell> kShell[] = {field<&M::Shell::cmd>("cmd")};

template <class T>
Result<MacroStep> read_step(const json::TaggedView& view, const Record<T>& rec) {
  return json::read_variant_as<MacroStep>(view, rec);
}

}  // namespace

std::string_view macro_step_kind(const MacroStep& step) { return kKinds[step.value.index()]; }

Result<MacroStep> parse_macro_step(const json::Value& v) {
  auto view = json::split_tagged(v, kTag);
  if (!view) return std::move(view).error();
  switch (view->kind) {
    case 0: return read_step<M::Shortcut>(*view, {"struct variant MacroStep::Shortcut", kShortcut});
    case 1: return read_step<M::Text>(*view, {"struct variant MacroStep::Text", kText});
    case 2: return read_step<M::Delay>(*view, {"struct variant MacroStep::Delay", kDelay});
    case 3: return read_step<M::Url>(*view, {"struct variant MacroStep::Url", kUrl});
    case 4: return read_step<M::App>(*view, {"struct variant MacroStep::App", kApp});
    case 5: return read_step<M::Media>(*view, {"struct variant MacroStep::Media", kMedia});
    // default stands for index 6, Shell, the last entry of kKinds.
    default: return read_step<M::Shell>(*view, {"struct variant MacroStep::Shell", kShell});
  }
}

// On failure out keeps its old value, since it is assigned only after a step has been read.
Status decode(const json::Value& v, MacroStep& out) {
  auto step = parse_macro_step(v);
  if (!step) return std::move(step).error();
  out = std::move(*step);
  return {};
}

}  // namespace ks
