/*
 * Tests serialize_server_msg, which appends a ServerMsg to a string as compact JSON with "t" first
 * and the other fields in declared order. Empty optional fields are left out, except where the
 * cases expect an explicit null, as for focused_app, volume and mac in welcome. Every expected
 * text is also read back by json::read_document to show it is valid JSON. clipboard_message is
 * checked for turning a ClipboardEvent into a clipboard message with the image base64-encoded.
 */
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace ks {
namespace {

using S = ServerMsg;

// A fresh buffer means each case sees only its own message, since serialization appends.
std::string text_of(const ServerMsg& m) {
  std::string out;
  serialize_server_msg(m, out);
  return out;
}

struct WriteCase {
  ServerMsg msg;
  std::string json;
};

class ServerMsgWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(ServerMsgWrites, CompactInFieldOrder) {
  EXPECT_EQ(text_of(GetParam().msg), GetParam().json);
  EXPECT_TRUE(json::read_document(GetParam().json).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerMsgWrites,
    testing::Values(
        WriteCase{S::Ack{7}, R"({"t":"ack","id":7})"},
        WriteCase{S::Ack{18446744073709551615u}, R"({"t":"ack","id":18446744073709551615})"},
        WriteCase{S::Nack{3, "timeout", "no reply from the injector"},
                  R"({"t":"nack","id":3,"code":"timeout","msg":"no reply from the injector"})"},
        WriteCase{S::Pong{0}, R"({"t":"pong","id":0})"},
        WriteCase{S::ScreenStatus{false, "wayland", {}, {}}, R"({"t":"screen_status","available":false,"reason":"wayland"})"},
        WriteCase{S::ScreenStatus{true, {}, 1100, 619}, R"({"t":"screen_status","available":true,"width":1100,"height":619})"},
        WriteCase{S::Welcome{"id-1", "Desk", "linux", "", "0.1.0", {}, {}, {}, {}, {}, {}},
                  R"({"t":"welcome","server_id":"id-1","server_name":"Desk","os":"linux","ver":"0.1.0","focused_app":null,"volume":null,"caps":[],"mac":null})"},
        WriteCase{S::Welcome{"id-1", "Desk", "linux", "GNOME", "0.1.0", "Files", "org.gnome.Files", -1,
                             {"clipboard", "macro_shell"}, "aa:bb:cc:dd:ee:ff", "no uinput"},
                  R"({"t":"welcome","server_id":"id-1","server_name":"Desk","os":"linux","desktop":"GNOME","ver":"0.1.0","focused_app":"Files","focused_bundle":"org.gnome.Files","volume":-1,"caps":["clipboard","macro_shell"],"mac":"aa:bb:cc:dd:ee:ff","input_warning":"no uinput"})"},
        WriteCase{S::ApprovalPending{"Desk"}, R"({"t":"approval_pending","server_name":"Desk"})"},
        WriteCase{S::PairRequired{"id-1"}, R"({"t":"pair_required","server_id":"id-1"})"},
        WriteCase{S::PairOk{"abc"}, R"({"t":"pair_ok","token":"abc"})"},
        WriteCase{S::PairFail{"wrong_pin", 4}, R"({"t":"pair_fail","reason":"wrong_pin","attempts_left":4})"},
        WriteCase{S::PairFail{"denied", 255}, R"({"t":"pair_fail","reason":"denied","attempts_left":255})"},
        WriteCase{S::Focus{"Files", {}}, R"({"t":"focus","app":"Files"})"},
        WriteCase{S::Focus{"Files", "org.x"}, R"({"t":"focus","app":"Files","bundle":"org.x"})"},
        WriteCase{S::Volume{-5}, R"({"t":"volume","value":-5})"},
        WriteCase{S::Volume{INT64_MIN}, R"({"t":"volume","value":-9223372036854775808})"},
        WriteCase{S::Error{"bad_json", "unknown variant `a\"b\\`, expected ...\n\x01"},
                  R"({"t":"error","code":"bad_json","msg":"unknown variant `a\"b\\`, expected ...\n\u0001"})"},
        WriteCase{S::Apps{}, R"({"t":"apps","apps":[]})"},
        WriteCase{S::Apps{{AppEntry{"Files", "org.gnome.Files.desktop"}, AppEntry{"Term", {}}}},
                  R"({"t":"apps","apps":[{"name":"Files","bundle":"org.gnome.Files.desktop"},{"name":"Term"}]})"},
        WriteCase{S::Clipboard{"hi", {}, false}, R"({"t":"clipboard","text":"hi","concealed":false})"},
        WriteCase{S::Clipboard{{}, {}, true}, R"({"t":"clipboard","concealed":true})"},
        WriteCase{S::MacroProgress{1, 0, 3, "running"}, R"({"t":"macro_progress","id":1,"step":0,"total":3,"state":"running"})"},
        WriteCase{S::Error{"x", "é ✓ 😀"}, "{\"t\":\"error\",\"code\":\"x\",\"msg\":\"é ✓ 😀\"}"}));

TEST(ServerMsg, AppendsToTheBuffer) {
  std::string out = "[";
  serialize_server_msg(S::Ack{1}, out);
  serialize_server_msg(S::Pong{2}, out);
  // Nothing is cleared or inserted between calls, so two messages follow each other with no
  // separator.
  EXPECT_EQ(out, R"([{"t":"ack","id":1}{"t":"pong","id":2})");
}

TEST(ClipboardMessage, EncodesTheImageAndKeepsTheText) {
  struct Case {
    ClipboardEvent event;
    std::string json;
  };
  // An empty image vector still writes "png_base64":"", unlike an absent image, which writes
  // nothing. A concealed event carries neither text nor image.
  const Case cases[] = {
      {{"hello", {}, false}, R"({"t":"clipboard","text":"hello","concealed":false})"},
      {{{}, std::vector<std::uint8_t>{}, false}, R"({"t":"clipboard","png_base64":"","concealed":false})"},
      {{"t", std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, false},
       R"({"t":"clipboard","text":"t","png_base64":"iVBORw==","concealed":false})"},
      {{{}, {}, true}, R"({"t":"clipboard","concealed":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(clipboard_message(c.event)), c.json);
}

}  // namespace
}  // namespace ks
