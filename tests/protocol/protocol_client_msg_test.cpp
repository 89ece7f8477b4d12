/*
 * Tests parse_client_msg, which reads one JSON frame from the phone into a ClientMsg. A frame is
 * either an object tagged by "t" or an array that starts with the kind and then lists the fields
 * in declared order. Parameterized suites check accepted frames against expected values and
 * rejected frames against the exact error text. Envelope errors end with a line and column, while
 * field errors carry neither. Further tests fix the nesting limit at 127 levels, the value count
 * at 65536, the 128-character cut in quoted text, and the kind names returned by client_msg_kind
 * and macro_step_kind.
 */
#include "protocol/client_msg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ks {
namespace {

using C = ClientMsg;
using S = MacroStep;

// Each case pairs a raw frame with the whole message it must produce, compared through ClientMsg's
// operator==.
struct ReadCase {
  std::string frame;
  ClientMsg expected;
};

class ClientMsgReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ClientMsgReads, ToTheExpectedMessage) {
  auto r = parse_client_msg(GetParam().frame);
  // ASSERT stops the case before `*r` would be read from a failed result, and it prints the
  // reader's error to explain the failure.
  ASSERT_TRUE(r.ok()) << GetParam().frame << ": " << r.error().full();
  EXPECT_TRUE(*r == GetParam().expected) << GetParam().frame;
}

// Field order is free, surrounding whitespace is allowed and id reaches the u64 maximum. An
// optional field may be absent or null. Unknown fields such as "x" and a repeated "note" are
// ignored. A button may be a string or a single-key map whose value, null or {}, is dropped. JSON
// escapes become UTF-8, and numbers read as f64 accept -0 and 1e2. A step's kind may be an index
// into the step kinds' declared order: "k":2 reads as delay, ignoring the extra "text", and
// [5,"mute"] reads as media.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMsgReads,
    testing::Values(
        ReadCase{R"({"t":"ping","id":7})", C::Ping{7}},
        ReadCase{R"({"id":7,"t":"ping"})", C::Ping{7}},
        ReadCase{R"(["ping",7])", C::Ping{7}},
        ReadCase{" \t\r\n{\"t\":\"ping\",\"id\":1} \n\n", C::Ping{1}},
        ReadCase{R"({"t":"ping","id":18446744073709551615})", C::Ping{18446744073709551615u}},
        ReadCase{R"({"t":"click","btn":"l"})", C::Click{MouseButton::L, {}}},
        ReadCase{R"({"t":"click","btn":"l","id":null})", C::Click{MouseButton::L, {}}},
        ReadCase{R"(["click","l"])", C::Click{MouseButton::L, {}}},
        ReadCase{R"(["click","r",null])", C::Click{MouseButton::R, {}}},
        ReadCase{R"({"t":"click","btn":"l","x":1,"note":{"a":[1,2]},"note":true})", C::Click{MouseButton::L, {}}},
        ReadCase{R"({"t":"click","btn":{"m":null},"id":3})", C::Click{MouseButton::M, 3}},
        ReadCase{R"({"t":"click","btn":{"r":{}}})", C::Click{MouseButton::R, {}}},
        ReadCase{R"({"t":"button","btn":"l","dir":"down"})", C::Button{MouseButton::L, ButtonDirection::Down, {}}},
        ReadCase{R"(["button","m","up",9])", C::Button{MouseButton::M, ButtonDirection::Up, 9}},
        ReadCase{R"({"t":"hello","proto":1,"device_id":"a","device_name":"b"})", C::Hello{1, "a", "b", {}}},
        ReadCase{R"({"t":"hello","proto":4294967295,"device_id":"a","device_name":"b","token":"k"})",
                 C::Hello{4294967295u, "a", "b", "k"}},
        ReadCase{R"({"t":"pair_request","pin":"0042","device_id":"d","device_name":"Pixel \"7\" \u00e9"})",
                 C::PairRequest{"0042", "d", "Pixel \"7\" \xc3\xa9"}},
        ReadCase{R"({"t":"move_abs","x":10,"y":20.5})", C::MoveAbs{10.0, 20.5, {}}},
        ReadCase{R"({"t":"move_abs","x":-0,"y":1e2,"id":4})", C::MoveAbs{-0.0, 100.0, 4}},
        ReadCase{R"({"t":"screen_watch","on":false})", C::ScreenWatch{false, {}, {}, {}}},
        ReadCase{R"({"t":"screen_watch","on":true,"max_width":1100,"fps":null,"tiles":true})",
                 C::ScreenWatch{true, 1100, {}, true}},
        ReadCase{R"({"t":"media","act":"a","value":-5})", C::Media{"a", -5, {}}},
        ReadCase{R"({"t":"media","act":"vol","value":-9223372036854775808,"id":2})",
                 C::Media{"vol", INT64_MIN, 2}},
        ReadCase{R"({"t":"power","act":"lock","id":0})", C::Power{"lock", 0}},
        ReadCase{R"({"t":"key_text","text":"héllo\n"})", C::KeyText{"h\xc3\xa9llo\n", {}}},
        ReadCase{R"({"t":"key_combo","mods":[],"key":"a"})", C::KeyCombo{{}, "a", {}}},
        ReadCase{R"(["key_combo",["ctrl"],"c"])", C::KeyCombo{{"ctrl"}, "c", {}}},
        ReadCase{R"({"t":"clip_get","id":1})", C::ClipGet{1}},
        ReadCase{R"({"t":"clip_set","text":"","id":1})", C::ClipSet{"", 1}},
        ReadCase{R"({"t":"clip_set_image","png_base64":"not checked here","id":2})",
                 C::ClipSetImage{"not checked here", 2}},
        ReadCase{R"({"t":"clip_watch","on":true,"id":3})", C::ClipWatch{true, 3}},
        ReadCase{R"({"t":"apps_list","id":4})", C::AppsList{4}},
        ReadCase{R"({"t":"macro_run","id":1,"steps":[]})", C::MacroRun{1, "", {}}},
        ReadCase{R"(["macro_run",1,"m",[]])", C::MacroRun{1, "m", {}}},
        ReadCase{R"({"t":"macro_run","id":5,"name":"all","steps":[
                    {"k":"shortcut","key":"c"},
                    {"key":"v","mods":["ctrl","shift"],"k":"shortcut"},
                    {"k":"text","text":"hi"},
                    {"k":"delay","ms":250},
                    {"k":2,"ms":1,"text":"ignored"},
                    {"k":"url","url":"https://example.org"},
                    {"k":"app","app":"firefox"},
                    {"k":"media","act":"play_pause"},
                    {"k":"media","act":"volume_set","value":null},
                    {"k":"media","act":"volume_set","value":-3},
                    {"k":"shell","cmd":"echo hi"},
                    ["shortcut",["alt"],"tab"],
                    [5,"mute"],
                    ["delay",7]]})",
                 C::MacroRun{5,
                             "all",
                             {S::Shortcut{{}, "c"}, S::Shortcut{{"ctrl", "shift"}, "v"}, S::Text{"hi"},
                              S::Delay{250}, S::Delay{1}, S::Url{"https://example.org"}, S::App{"firefox"},
                              S::Media{"play_pause", {}}, S::Media{"volume_set", {}}, S::Media{"volume_set", -3},
                              S::Shell{"echo hi"}, S::Shortcut{{"alt"}, "tab"}, S::Media{"mute", {}},
                              S::Delay{7}}}}));

// The expected text must match exactly. A number that does not fit the target integer is reported
// in its JSON form: -0, 1.0 and 1e3 read as floating point and print as `-0.0`, `1.0` and
// `1000.0`. 18446744073709551616, one past the u64 maximum, also turns into a float. Field values
// are checked as they are read, so `"btn":5,"btn":"l"` fails on the type of the first btn before
// the duplicate is seen.
struct FailCase {
  std::string frame;
  std::string error;
};

class ClientMsgFails : public testing::TestWithParam<FailCase> {};

TEST_P(ClientMsgFails, WithTheReadersText) {
  auto r = parse_client_msg(GetParam().frame);
  ASSERT_FALSE(r.ok()) << GetParam().frame;
  EXPECT_EQ(r.error().full(), GetParam().error) << GetParam().frame;
}

// The unknown-variant error quotes this full list of kinds. The tag is checked as soon as it is
// read, so `{"t":"Ping" bad json` fails on the tag at column 11, the closing quote of "Ping",
// before the broken rest is reached.
const std::string kAllKinds =
    "`hello`, `pair_request`, `screen_watch`, `click`, `button`, `move_abs`, `key_text`, `key_combo`, `media`, "
    "`power`, `ping`, `clip_get`, `clip_set`, `clip_set_image`, `clip_watch`, `apps_list`, `macro_run`";

// Errors of the envelope: they carry the position at which reading stopped.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ClientMsgFails,
    testing::Values(
        FailCase{"", "EOF while parsing a value at line 1 column 0"},
        FailCase{"   ", "EOF while parsing a value at line 1 column 3"},
        FailCase{R"({"t":"ping","id":1} x)", "trailing characters at line 1 column 21"},
        FailCase{R"(["ping",1]])", "trailing characters at line 1 column 11"},
        FailCase{R"({"t":"ping","id":1,})", "trailing comma at line 1 column 20"},
        FailCase{R"({"t":"ping","id":1)", "EOF while parsing an object at line 1 column 18"},
        FailCase{R"({"t":"ping","id":"1)", "EOF while parsing a string at line 1 column 19"},
        FailCase{R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientMsg at line 1 column 6"},
        FailCase{"42", "invalid type: integer `42`, expected internally tagged enum ClientMsg at line 1 column 2"},
        FailCase{"null", "invalid type: null, expected internally tagged enum ClientMsg at line 1 column 4"},
        FailCase{"-0", "invalid type: floating point `-0.0`, expected internally tagged enum ClientMsg at line 1 column 2"},
        FailCase{R"({"id":1})", "missing field `t` at line 1 column 8"},
        FailCase{"[]", "missing field `t` at line 1 column 2"},
        FailCase{"{}", "missing field `t` at line 1 column 2"},
        FailCase{R"({"t":"ping","t":"ping","id":1})", "duplicate field `t` at line 1 column 15"},
        FailCase{R"({"t":"ping","id":1,"t":"x")", "duplicate field `t` at line 1 column 22"},
        FailCase{R"({"t":"Ping","id":1})", "unknown variant `Ping`, expected one of " + kAllKinds + " at line 1 column 11"},
        FailCase{R"(["pong"])", "unknown variant `pong`, expected one of " + kAllKinds + " at line 1 column 7"},
        FailCase{R"({"t":"Ping" bad json)", "unknown variant `Ping`, expected one of " + kAllKinds + " at line 1 column 11"},
        FailCase{R"({"t":3,"id":1})", "invalid type: integer `3`, expected variant identifier at line 1 column 6"},
        FailCase{R"([10,1])", "invalid type: integer `10`, expected variant identifier at line 1 column 3"},
        FailCase{R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
        FailCase{R"({"t":["ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 13"},
        FailCase{"{\"t\":\"ping\",\n\"id\":1}\nx", "trailing characters at line 3 column 1"},
        FailCase{R"({"t":"ping","id":01})", "invalid number at line 1 column 19"}));

// Errors of the fields: no position, no path.
INSTANTIATE_TEST_SUITE_P(
    Fields, ClientMsgFails,
    testing::Values(
        FailCase{R"({"t":"click","btn":"l","btn":"r"})", "duplicate field `btn`"},
        FailCase{R"({"t":"ping"})", "missing field `id`"},
        FailCase{R"({"t":"pair_request"})", "missing field `pin`"},
        FailCase{R"({"t":"key_combo","key":"c"})", "missing field `mods`"},
        FailCase{R"({"t":"macro_run","name":"m","steps":[]})", "missing field `id`"},
        FailCase{R"({"t":"click","id":"x"})", "invalid type: string \"x\", expected u64"},
        FailCase{R"({"t":"ping","id":-1})", "invalid value: integer `-1`, expected u64"},
        FailCase{R"({"t":"ping","id":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64"},
        FailCase{R"({"t":"ping","id":1.0})", "invalid type: floating point `1.0`, expected u64"},
        FailCase{R"({"t":"ping","id":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        FailCase{R"({"t":"ping","id":-0})", "invalid type: floating point `-0.0`, expected u64"},
        FailCase{R"({"t":"ping","id":18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        FailCase{R"({"t":"ping","id":"1"})", "invalid type: string \"1\", expected u64"},
        FailCase{R"({"t":"ping","id":null})", "invalid type: null, expected u64"},
        FailCase{R"({"t":"hello","proto":4294967296,"device_id":"a","device_name":"b"})",
                 "invalid value: integer `4294967296`, expected u32"},
        FailCase{R"({"t":"hello","proto":1,"device_id":5,"device_name":"b"})", "invalid type: integer `5`, expected a string"},
        FailCase{R"({"t":"hello","proto":1,"device_id":"a","device_name":null})", "invalid type: null, expected a string"},
        FailCase{R"({"t":"screen_watch","on":1})", "invalid type: integer `1`, expected a boolean"},
        FailCase{R"({"t":"screen_watch","on":null})", "invalid type: null, expected a boolean"},
        FailCase{R"({"t":"screen_watch","on":true,"fps":-1})", "invalid value: integer `-1`, expected u32"},
        FailCase{R"({"t":"media","act":"a","value":2.5})", "invalid type: floating point `2.5`, expected i64"},
        FailCase{R"({"t":"media","act":"a","value":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        FailCase{R"({"t":"move_abs","x":"1","y":2})", "invalid type: string \"1\", expected f64"},
        FailCase{R"({"t":"key_combo","mods":null,"key":"c"})", "invalid type: null, expected a sequence"},
        FailCase{R"({"t":"key_combo","mods":["ctrl",1],"key":"c"})", "invalid type: integer `1`, expected a string"},
        FailCase{R"({"t":"key_combo","mods":"ctrl","key":"c"})", "invalid type: string \"ctrl\", expected a sequence"},
        FailCase{R"({"t":"macro_run","id":1,"name":null,"steps":[]})", "invalid type: null, expected a string"},
        FailCase{R"({"t":"macro_run","id":1,"steps":null})", "invalid type: null, expected a sequence"},
        FailCase{R"({"t":"click","id":"x","btn":5})", "invalid type: string \"x\", expected u64"},
        FailCase{R"({"t":"click","btn":5,"btn":"l"})", "invalid type: integer `5`, expected string or map"},
        FailCase{R"({"t":"clip_set","text":"a"})", "missing field `id`"},
        FailCase{R"({"t":"screen_watch"})", "missing field `on`"}));

// In array form the number in "invalid length N" counts the fields present after the kind before
// the first missing required one. ["hello",1,"a"] lacks device_name, which is field 2.
// ["macro_run",5] gets past the optional name and stops at steps, also 2. A trailing optional id
// may be left off, as ["click","l"] reads, but extra elements fail, and field errors here have no
// position either.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ClientMsgFails,
    testing::Values(
        FailCase{R"(["click"])", "invalid length 0, expected struct variant ClientMsg::Click with 2 elements"},
        FailCase{R"(["click","l",1,2])", "invalid length 3, expected 2 elements in sequence"},
        FailCase{R"(["ping"])", "invalid length 0, expected struct variant ClientMsg::Ping with 1 element"},
        FailCase{R"(["macro_run",5])", "invalid length 2, expected struct variant ClientMsg::MacroRun with 3 elements"},
        FailCase{R"(["hello",1,"a"])", "invalid length 2, expected struct variant ClientMsg::Hello with 4 elements"},
        FailCase{R"(["pair_request","1","a"])",
                 "invalid length 2, expected struct variant ClientMsg::PairRequest with 3 elements"},
        FailCase{R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
        FailCase{R"(["ping","1"])", "invalid type: string \"1\", expected u64"}));

// A button is `l`, `m` or `r`, given as a string or as a map with exactly one such key whose value
// must be unit-like, so 1 is refused. Names are case-sensitive, as "L" and "Down" show. A
// direction takes the same string-or-map form, which is why `true` is told "expected string or
// map".
INSTANTIATE_TEST_SUITE_P(
    Buttons, ClientMsgFails,
    testing::Values(
        FailCase{R"({"t":"click","btn":0})", "invalid type: integer `0`, expected string or map"},
        FailCase{R"({"t":"click","btn":"L"})", "unknown variant `L`, expected one of `l`, `m`, `r`"},
        FailCase{R"({"t":"click","btn":null})", "invalid type: null, expected string or map"},
        FailCase{R"({"t":"click","btn":["l"]})", "invalid type: sequence, expected string or map"},
        FailCase{R"({"t":"click","btn":{}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"t":"click","btn":{"l":null,"r":null}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"t":"click","btn":{"x":null}})", "unknown variant `x`, expected one of `l`, `m`, `r`"},
        FailCase{R"({"t":"click","btn":{"l":1}})", "invalid type: integer `1`, expected unit variant"},
        FailCase{R"({"t":"button","btn":"l","dir":"Down"})", "unknown variant `Down`, expected `down` or `up`"},
        FailCase{R"({"t":"button","btn":"l","dir":true})", "invalid type: boolean `true`, expected string or map"}));

// The error does not say which step failed: in the second case two valid text steps come before
// the bad one. A numeric kind must be an integer from 0 to 6, so 7 is out of range, while -1 and
// 1.5 are not identifiers at all. A bare string is not a step. In array form a shortcut takes mods
// before key, so "c" in the mods slot fails and an empty list stops at key.
INSTANTIATE_TEST_SUITE_P(
    MacroSteps, ClientMsgFails,
    testing::Values(
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"text","text":"a"},{"k":"delay"}]})", "missing field `ms`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"text","text":"a"},{"k":"text","text":"b"},{"k":"nope"}]})",
                 "unknown variant `nope`, expected one of `shortcut`, `text`, `delay`, `url`, `app`, `media`, `shell`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"Delay","ms":1}]})",
                 "unknown variant `Delay`, expected one of `shortcut`, `text`, `delay`, `url`, `app`, `media`, `shell`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":" delay","ms":1}]})",
                 "unknown variant ` delay`, expected one of `shortcut`, `text`, `delay`, `url`, `app`, `media`, `shell`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":7}]})",
                 "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":-1}]})", "invalid type: integer `-1`, expected variant identifier"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":1.5}]})",
                 "invalid type: floating point `1.5`, expected variant identifier"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"ms":1}]})", "missing field `k`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[[]]})", "missing field `k`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"delay","k":"delay","ms":1}]})", "duplicate field `k`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"delay","ms":1,"ms":2}]})", "duplicate field `ms`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":["delay"]})",
                 "invalid type: string \"delay\", expected internally tagged enum MacroStep"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"delay","ms":-5}]})", "invalid value: integer `-5`, expected u64"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"shortcut","mods":null,"key":"a"}]})",
                 "invalid type: null, expected a sequence"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"media","act":"v","value":2.5}]})",
                 "invalid type: floating point `2.5`, expected i64"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"delay","ms":1e2}]})",
                 "invalid type: floating point `100.0`, expected u64"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[["shortcut","c"]]})",
                 "invalid type: string \"c\", expected a sequence"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[["shortcut",[]]]})",
                 "invalid length 1, expected struct variant MacroStep::Shortcut with 2 elements"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[["text"]]})",
                 "invalid length 0, expected struct variant MacroStep::Text with 1 element"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[["media","a",1,2]]})", "invalid length 3, expected 2 elements in sequence"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"shell"}]})", "missing field `cmd`"},
        FailCase{R"({"t":"macro_run","id":1,"steps":[{"k":"url","url":1}]})", "invalid type: integer `1`, expected a string"}));

// Worked case: nest(3) gives `{"t":"ping","id":1,"deep":[{"a":0}]}`, which is the outer object,
// one array and one object.
std::string nest(int levels) {
  // `levels` arrays and objects counting the outer object as the first, held
  // by a member that no kind uses.
  std::string open, close;
  // The loop adds levels-1 containers, arrays on odd i and objects on even i. Each closer is
  // prepended, so `close` mirrors `open` in reverse.
  for (int i = 1; i < levels; ++i) {
    open += i % 2 ? "[" : "{\"a\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return R"({"t":"ping","id":1,"deep":)" + open + "0" + close + "}";
}

TEST(ClientMsgDepth, ReadsAt127LevelsAndFailsAt128) {
  auto ok = parse_client_msg(nest(127));
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_TRUE(*ok == ClientMsg(C::Ping{1}));

  // Only the prefix is checked, because the column for the object-and-array form is not fixed by
  // this test.
  auto deep = parse_client_msg(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << deep.error().message();

  // The outer array is level 1, so 127 brackets make 128 levels. `["ping",1,` is 10 characters, so
  // the 127th bracket sits at column 137.
  auto arrays = parse_client_msg("[\"ping\",1," + std::string(127, '[') + std::string(127, ']') + "]");
  ASSERT_FALSE(arrays.ok());
  EXPECT_EQ(arrays.error().full(), "recursion limit exceeded at line 1 column 137");
  // With 126 brackets the depth fits, and reading goes on to the field check, where the nested
  // array is an unexpected second field after id.
  auto fits = parse_client_msg("[\"ping\",1," + std::string(126, '[') + std::string(126, ']') + "]");
  ASSERT_FALSE(fits.ok());
  EXPECT_EQ(fits.error().full(), "invalid length 2, expected 1 element in sequence");
}

TEST(ClientMsgDepth, DeepMacroStepsCountTowardsTheLimit) {
  // The outer object, the steps array and the step object are three levels, so 125 more arrays
  // make 128 and fail. The ignored field "x" still counts, because depth is checked while reading.
  std::string frame = R"({"t":"macro_run","id":1,"steps":[{"k":"text","text":"a","x":)" + std::string(125, '[') +
                      std::string(125, ']') + "}]}";
  EXPECT_FALSE(parse_client_msg(frame).ok());
  std::string fits = R"({"t":"macro_run","id":1,"steps":[{"k":"text","text":"a","x":)" + std::string(124, '[') +
                     std::string(124, ']') + "}]}";
  auto r = parse_client_msg(fits);
  ASSERT_TRUE(r.ok()) << r.error().full();
}

// "ping" and the id are two values, the array one: `zeros` more make the count.
std::string ping_with_zeros(std::size_t zeros) {
  // The array comes after id, so the required fields are read before the count can run out.
  std::string frame = R"({"t":"ping","id":1,"x":[)";
  for (std::size_t i = 0; i < zeros; ++i) frame += i ? ",0" : "0";
  return frame + "]}";
}

TEST(ClientMsgSize, AMessageOfMoreThan65536ValuesFailsPlainly) {
  // 65533 zeros plus the three values named above make exactly 65536, which fits. One zero more
  // makes 65537.
  auto fits = parse_client_msg(ping_with_zeros(65536 - 3));
  ASSERT_TRUE(fits.ok()) << fits.error().full();
  auto over = parse_client_msg(ping_with_zeros(65536 - 2));
  ASSERT_FALSE(over.ok());
  // The frame ends with `0]}`, so size()-3 is the index of the last zero. The error is reported at
  // the value that goes over the limit.
  const std::size_t last_zero = ping_with_zeros(65536 - 2).size() - 3;  // 0-based
  EXPECT_EQ(over.error().full(), "too many values at line 1 column " + std::to_string(last_zero + 1));
}

TEST(ClientMsgSize, ErrorsQuoteAtMost128CharactersOfThePhonesText) {
  const std::string kind(5000, 'k');
  // The kind is cut to 128 characters and followed by an ellipsis. The column is still that of the
  // real closing quote: the 6 characters of `{"t":"` plus 5000 gives quote position 5007.
  auto unknown = parse_client_msg(R"({"t":")" + kind + R"("})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), "unknown variant `" + std::string(128, 'k') + "…`, expected one of " + kAllKinds +
                                        " at line 1 column 5007");
  // Characters, not bytes: a cut never splits one.
  std::string id;
  // Each é takes two UTF-8 bytes, so 128 characters shown means 256 bytes kept, not 128.
  for (int i = 0; i < 200; ++i) id += "é";
  auto bad_id = parse_client_msg(R"({"t":"ping","id":")" + id + R"("})");
  ASSERT_FALSE(bad_id.ok());
  std::string shown;
  for (int i = 0; i < 128; ++i) shown += "é";
  EXPECT_EQ(bad_id.error().full(), "invalid type: string \"" + shown + "…\", expected u64");
  // A text of exactly 128 characters is quoted whole with no ellipsis: the cut applies only beyond
  // that length.
  auto short_id = parse_client_msg(R"({"t":"ping","id":")" + std::string(128, 'x') + R"("})");
  ASSERT_FALSE(short_id.ok());
  EXPECT_EQ(short_id.error().full(), "invalid type: string \"" + std::string(128, 'x') + "\", expected u64");
}

TEST(ClientMsgKind, NamesFollowDeclaredOrder) {
  // The names are snake_case, and the cases check the first and last kind of each declared list
  // plus one from the middle.
  EXPECT_EQ(client_msg_kind(C::Hello{}), "hello");
  EXPECT_EQ(client_msg_kind(C::ClipSetImage{}), "clip_set_image");
  EXPECT_EQ(client_msg_kind(C::MacroRun{}), "macro_run");
  EXPECT_EQ(macro_step_kind(S::Shortcut{}), "shortcut");
  EXPECT_EQ(macro_step_kind(S::Shell{}), "shell");
}

}  // namespace
}  // namespace ks
