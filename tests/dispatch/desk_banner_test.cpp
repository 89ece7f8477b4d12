#include "dispatch/banner.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

BannerValues sample() {
  BannerValues v;
  v.name = "Desk";
  v.port = 1978;
  v.pin = "0421";
  v.address = "192.168.1.20";
  // The QR text mixes CRLF and LF line endings. The expected output shows every line indented by
  // two spaces, with the carriage return dropped.
  v.qr_text = "\xE2\x96\x88\xE2\x96\x80\r\n \xE2\x96\x84\n";
  v.backend = "the uinput device";
  return v;
}

TEST(Banner, ExactLines) {
  const BannerValues v = sample();
  // The pairing page port is the server port plus one, so 1978 gives 1979.
  EXPECT_EQ(banner_head(v) + banner_tail(v),
            "\n"
            "  Kestrown \xC2\xB7 server v0.1.0\n"
            "  Desk, ws://192.168.1.20:1978\n"
            "\n"
            "  Input goes through:  the uinput device\n"
            "\n"
            "  Pairing PIN:  0421\n"
            "  Pairing page: http://127.0.0.1:1979/\n"
            "\n"
            "  \xE2\x96\x88\xE2\x96\x80\n"
            "   \xE2\x96\x84\n"
            "\n");
}

TEST(Banner, SaysWhilePinPairingOrTheDialogsArePausedAndUntilWhen) {
  const std::string pin_line = "  PIN pairing is paused for 41 s, until 00:12:34: too many PINs were tried\n";
  const std::string dialog_line =
      "  Approval dialogs are paused for 600 s, until 00:22:00: too many were denied or unanswered; the PIN still "
      "works\n";
  // Under a PIN pause the PIN does not work: the dialog line says nothing of it.
  const std::string dialog_line_under_pin_pause =
      "  Approval dialogs are paused for 600 s, until 00:22:00: too many were denied or unanswered\n";
  struct Case {
    bool pin, dialogs;
    std::string lines;
  };
  // When both pauses apply, the PIN line comes first and the dialog line loses its note that the
  // PIN still works.
  for (const Case& c : {Case{true, false, pin_line}, Case{false, true, dialog_line},
                        Case{true, true, pin_line + dialog_line_under_pin_pause}}) {
    BannerValues v = sample();
    // Clearing the QR text leaves only the trailing blank lines, so this compare covers just the
    // pause lines.
    v.qr_text.clear();
    if (c.pin) {
      v.pin_paused = std::chrono::seconds(41);
      v.pin_resumes_at = "00:12:34";
    }
    if (c.dialogs) {
      v.dialogs_paused = std::chrono::seconds(600);
      v.dialogs_resume_at = "00:22:00";
    }
    EXPECT_EQ(banner_tail(v), "  Input goes through:  the uinput device\n"
                              "\n"
                              "  Pairing PIN:  0421\n" +
                                  c.lines +
                                  "  Pairing page: http://127.0.0.1:1979/\n"
                                  "\n"
                                  "\n");
  }
}

TEST(Banner, DryRunWaitingNoticeAndNoCode) {
  BannerValues v = sample();
  v.dry_run = true;
  // With no backend, the input line says the desktop is still being asked for permission, and the
  // notice follows on its own line after a warning mark.
  v.backend.reset();
  v.notice = "no way to inject";
  v.qr_text.clear();
  // At port 65535 the page port cannot be one higher, so it is one lower: 65534.
  v.port = 65535;
  EXPECT_EQ(banner_head(v), "\n  Kestrown \xC2\xB7 server v0.1.0\n  Desk, ws://192.168.1.20:65535  [dry-run: input is counted, not injected]\n\n");
  EXPECT_EQ(banner_tail(v),
            "  Input:  still asking this desktop for permission, look for a dialog\n"
            "  \xE2\x9A\xA0 no way to inject\n"
            "\n"
            "  Pairing PIN:  0421\n"
            "  Pairing page: http://127.0.0.1:65534/\n"
            "\n"
            "\n");
}

}  // namespace
}  // namespace ks
