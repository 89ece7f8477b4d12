/*
 * Tests the local pairing page's HTML. list_paired_phones escapes each phone's id and name
 * separately for text and for arguments to the forget() script. render_page_html turns a PageView
 * into one full document whose PIN block, pause notes, count line, paired rows and QR code are
 * checked against exact markup.
 */
#include <gtest/gtest.h>

#include "pairing_page/page_html.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/url.hpp"

namespace ks::pairing_page {
namespace {

// Hash and the trailing 1 are fixed; only id and name reach the page.
TrustedDevice phone(std::string id, std::string name) { return {std::move(id), std::move(name), "hash", 1}; }

PageView view_with(std::vector<TrustedDevice> trusted, std::string name = "Lab's PC") {
  return {std::move(name), 1978, "0427", list_paired_phones(trusted), "192.168.1.20"};
}

// Restarts one character past each hit, so overlapping matches are counted too.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(PairedPhones, EscapedForTheirPlaces) {
  auto rows = list_paired_phones({phone("id'1\\", "Lab's <b>"), phone("x\"y", "a&b\n")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display_name, "Lab&#39;s &lt;b&gt;");
  EXPECT_EQ(rows[0].id_arg, "id\\&#39;1\\\\");
  EXPECT_EQ(rows[0].name_arg, "Lab\\&#39;s &lt;b&gt;");
  EXPECT_EQ(rows[1].id_arg, "x\\&quot;y");
  EXPECT_EQ(rows[1].name_arg, "a&amp;b\\n");
}

// Each pause is shown while it lasts, and the PIN is said to work only while it does.
TEST(PageHtml, SaysWhatIsPausedAndForHowLong) {
  const std::string pin_note =
      "\n  <div class=\"paused\">PIN pairing is paused for another 37 s: too many PINs were tried. Wait, then "
      "enter the PIN.</div>";
  const std::string dialog_note =
      "\n  <div class=\"paused\">Approval dialogs are paused for another 590 s: too many were denied or "
      "unanswered.";
  struct Case {
    int pin, dialogs;
    std::string notes;
  } cases[] = {
      {0, 0, ""},
      {37, 0, pin_note},
      {0, 590, dialog_note + " The PIN still works.</div>"},
      {37, 590, pin_note + dialog_note + "</div>"},
  };
  // Zero seconds shows no note. The dialog note adds "The PIN still works." only while the PIN is
  // not paused.
  for (const auto& c : cases) {
    PageView view = view_with({});
    view.pin_paused = std::chrono::seconds(c.pin);
    view.dialogs_paused = std::chrono::seconds(c.dialogs);
    const std::string page = render_page_html(view);
    EXPECT_NE(page.find("<div class=\"pin\">0427</div>" + c.notes + "\n  <div class=\"addr\">"), std::string::npos)
        << c.pin << " " << c.dialogs;
    EXPECT_EQ(page.find("paused for") == std::string::npos, c.notes.empty());
  }
}

// The page reloads every 20 s. Its QR is exactly the SVG of the pairing URL built from the view's
// address, port, name and PIN.
TEST(PageHtml, HeadBodyAndScript) {
  std::string page = render_page_html(view_with({}));
  EXPECT_TRUE(page.starts_with(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<title>Pair with Lab&#39;s PC</title>\n"
      "<!-- The PIN rotates on every pairing, so the page reloads to stay truthful. -->\n"
      "<meta http-equiv=\"refresh\" content=\"20\">\n<style>\n  :root { color-scheme: dark; }\n"));
  EXPECT_TRUE(page.ends_with("</html>"));
  EXPECT_NE(page.find("  .row button:hover { border-color:#C95A4A; color:#E08B7C; }\n</style>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"kicker\">Kestrown \u00B7 pair a phone</div>\n  <h1>Lab&#39;s PC</h1>\n"
                      "  <p class=\"sub\">No phone paired yet</p>\n  <div class=\"qr\"><svg "),
            std::string::npos);
  EXPECT_NE(page.find("</svg></div>\n  <div class=\"pin\">0427</div>\n  <div class=\"addr\">192.168.1.20:1978</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<li>Tap <b>Scan QR</b> and point it here, or pick this computer from the\n"
                      "        list and type the PIN.</li>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"foot\">This page is only reachable from this computer.</div>"), std::string::npos);
  EXPECT_NE(page.find("<script>\n// A fetch with a header rather than a form: a header is the one thing another\n"
                      "// website's form cannot send, and the server refuses anything without it.\n"
                      "function forget(id, name) {"),
            std::string::npos);
  EXPECT_NE(page.find("confirm('Unpair ' + name + '? It will have to pair again to control this computer.')"),
            std::string::npos);
  EXPECT_NE(page.find("headers: { 'X-Kestrown-Local': '1', 'Content-Type': 'application/x-www-form-urlencoded' }"),
            std::string::npos);
  EXPECT_EQ(page.find("class=\"paired\""), std::string::npos) << "no paired section without phones";
  // The QR is that of the pairing URL.
  EXPECT_NE(page.find(render_qr_svg(build_pairing_url("192.168.1.20", 1978, "Lab's PC", "0427"))), std::string::npos);
}

// One phone gets the singular text and three get "3 phones". The rows keep the input order, each
// with its escaped forget() call.
TEST(PageHtml, CountTextAndRows) {
  EXPECT_NE(render_page_html(view_with({phone("d1", "One")})).find("<p class=\"sub\">One phone paired \u00B7 scan to add another</p>"),
            std::string::npos);
  std::string page = render_page_html(view_with({phone("d1", "Lab's <b>"), phone("d2", "Two"), phone("d3", "Three")}));
  EXPECT_NE(page.find("<p class=\"sub\">3 phones paired \u00B7 scan to add another</p>"), std::string::npos);
  EXPECT_NE(page.find("  <div class=\"paired\"><h2>Paired phones</h2>"
                      "<div class=\"row\"><span>Lab&#39;s &lt;b&gt;</span>\n"
                      "<button onclick=\"forget('d1', 'Lab\\&#39;s &lt;b&gt;')\">Unpair</button></div>"
                      "<div class=\"row\"><span>Two</span>\n<button onclick=\"forget('d2', 'Two')\">Unpair</button></div>"
                      "<div class=\"row\"><span>Three</span>\n"
                      "<button onclick=\"forget('d3', 'Three')\">Unpair</button></div></div>\n"
                      "  <div class=\"foot\">"),
            std::string::npos);
  // The phone name's "<b>" was escaped, so only the template's own bold element is left.
  EXPECT_EQ(count_of(page, "<b>"), 1u) << "only the template's own bold element";
}

// The computer name is escaped, leaving the template's own script element as the only one.
TEST(PageHtml, MarkupInTheComputerNameStaysText) {
  std::string page = render_page_html(view_with({}, "<script>alert(1)</script>"));
  EXPECT_EQ(count_of(page, "<script>"), 1u);
  EXPECT_NE(page.find("<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>"), std::string::npos);
}

}  // namespace
}  // namespace ks::pairing_page
