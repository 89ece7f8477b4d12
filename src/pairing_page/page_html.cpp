/*
 * Builds the pairing page as one HTML string by filling the named placeholders of a fixed template
 * with fmt. render_page_html derives the pairing URL from host, port, name and PIN and draws it as
 * an inline SVG QR code. It also inserts the phone count, any pause notices and a section of
 * paired phones. list_paired_phones prepares each phone's texts escaped for the spot where they
 * land, and the router copies them into a PageView.
 */
#include "pairing_page/page_html.hpp"

#include <fmt/format.h>

#include "pairing_page/escape.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/url.hpp"

namespace ks::pairing_page {

namespace {

// The format string is checked only at render time through fmt::runtime: every literal brace of
// the CSS and script is doubled, and a placeholder with no matching fmt::arg throws
// fmt::format_error when the page is built.
constexpr const char* kTemplate = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Pair with {title}</title>
<!-- The PIN rotates on every pairing, so the page reloads to stay truthful. -->
<meta http-equiv="refresh" content="20">
<style>
  :root {{ color-scheme: dark; }}
  body {{ margin:0; min-height:100vh; display:grid; place-items:center; background:#171514; color:#F3EFEA; font:16px/1.5 -apple-system,BlinkMacSystemFont,system-ui,sans-serif; }}
  .card {{ text-align:center; padding:40px 44px; }}
  .kicker {{ font-size:11px; letter-spacing:.18em; text-transform:uppercase; color:#E1AD66; margin-bottom:10px; }}
  h1 {{ font-size:28px; font-weight:600; margin:0 0 6px; }}
  .sub {{ color:rgba(243,239,234,.62); margin:0 0 26px; font-size:14px; }}
  .qr {{ background:#fff; padding:16px; border-radius:18px; display:inline-block; line-height:0; }}
  .qr svg {{ width:260px; height:260px; display:block; }}
  .pin {{ font-size:44px; font-weight:600; letter-spacing:.22em; margin:26px 0 4px; font-variant-numeric:tabular-nums; }}
  .addr {{ color:rgba(243,239,234,.45); font-size:13px; font-family:ui-monospace,SFMono-Regular,monospace; }}
  ol {{ text-align:left; max-width:330px; margin:26px auto 0; padding-left:20px; color:rgba(243,239,234,.62); font-size:13px; }}
  li {{ margin:6px 0; }}
  .paused {{ max-width:330px; margin:10px auto 0; padding:9px 12px; border:1px solid #C95A4A; border-radius:10px; color:#E08B7C; font-size:13px; }}
  .foot {{ margin-top:24px; font-size:12px; color:rgba(243,239,234,.38); }}
  .paired {{ margin:26px auto 0; max-width:330px; text-align:left; }}
  .paired h2 {{ font-size:11px; letter-spacing:.18em; text-transform:uppercase; color:rgba(243,239,234,.45); margin:0 0 10px; font-weight:600; }}
  .row {{ display:flex; align-items:center; gap:12px; padding:9px 0; border-top:1px solid rgba(243,239,234,.08); font-size:14px; }}
  .row span {{ flex:1; }}
  .row button {{ background:none; border:1px solid rgba(243,239,234,.18); color:rgba(243,239,234,.62); border-radius:8px; padding:5px 11px; font:inherit; font-size:12px; cursor:pointer; }}
  .row button:hover {{ border-color:#C95A4A; color:#E08B7C; }}
</style>
</head>
<body>
<div class="card">
  <div class="kicker">Kestrown · pair a phone</div>
  <h1>{title}</h1>
  <p class="sub">{count}</p>
  <div class="qr">{qr}</div>
  <div class="pin">{pin}</div>{paused}
  <div class="addr">{host}:{port}</div>
  <ol>
    <li>Open Kestrown on the phone.</li>
    <li>Tap <b>Scan QR</b> and point it here, or pick this computer from the
        list and type the PIN.</li>
    <li>That is the last time: the phone reconnects on its own after this.</li>
  </ol>
  {paired}
  <div class="foot">This page is only reachable from this computer.</div>
</div>
<script>
// A fetch with a header rather than a form: a header is the one thing another
// website's form cannot send, and the server refuses anything without it.
function forget(id, name) {{
  if (!confirm('Unpair ' + name + '? It will have to pair again to control this computer.')) return;
  fetch('/forget', {{
    method: 'POST',
    headers: {{ 'X-Kestrown-Local': '1', 'Content-Type': 'application/x-www-form-urlencoded' }},
    body: 'id=' + encodeURIComponent(id)
  }}).then(() => location.reload(), () => {{}});
}}
</script>
</body>
</html>)PAGE";

// For example 0 gives "No phone paired yet" and 3 gives "3 phones paired · scan to add another".
std::string count_text(size_t n) {
  if (n == 0) return "No phone paired yet";
  if (n == 1) return "One phone paired \u00B7 scan to add another";
  return fmt::format("{} phones paired \u00B7 scan to add another", n);
}

// What is paused now, and only what still works then.
std::string paused_notes(std::chrono::seconds pin, std::chrono::seconds dialogs) {
  // Each note starts with a newline and two blanks so that it sits on its own line after the PIN's
  // div; with both durations zero, the {paused} placeholder becomes empty.
  std::string out;
  if (pin.count() > 0)
    out += fmt::format(
        "\n  <div class=\"paused\">PIN pairing is paused for another {} s: too many PINs were tried. "
        "Wait, then enter the PIN.</div>",
        pin.count());
  // When both are paused the PIN is refused too, so the note on dialogs drops "The PIN still
  // works."; pin 0 s and dialogs 30 s give one note that ends with it.
  if (dialogs.count() > 0)
    out += fmt::format(
        "\n  <div class=\"paused\">Approval dialogs are paused for another {} s: too many were denied or "
        "unanswered.{}</div>",
        dialogs.count(), pin.count() > 0 ? "" : " The PIN still works.");
  return out;
}

std::string paired_section(const std::vector<PairedPhone>& phones) {
  // Without phones the whole section disappears, heading included.
  if (phones.empty()) return "";
  std::string rows;
  // The three fields are inserted as they are, since list_paired_phones already escaped them: the
  // arguments sit in single-quoted script strings inside a double-quoted onclick attribute.
  for (const auto& p : phones)
    fmt::format_to(std::back_inserter(rows),
                   "<div class=\"row\"><span>{}</span>\n<button onclick=\"forget('{}', '{}')\">Unpair</button></div>",
                   p.display_name, p.id_arg, p.name_arg);
  return "<div class=\"paired\"><h2>Paired phones</h2>" + rows + "</div>";
}

}  // namespace

std::vector<PairedPhone> list_paired_phones(const std::vector<TrustedDevice>& trusted) {
  std::vector<PairedPhone> out;
  out.reserve(trusted.size());
  for (const auto& d : trusted)
    out.push_back({html_escape(d.name), html_escape(js_string_escape(d.device_id)),
                   html_escape(js_string_escape(d.name))});
  return out;
}

std::string render_page_html(const PageView& view) {
  // The raw name and PIN go into the URL; the SVG built from it holds only numbers and fixed
  // markup, so no text of the URL reaches the HTML.
  std::string url = build_pairing_url(view.host, view.port, view.name, view.pin);
  // The PIN, host and port are digits and dots only, so they go in as they are.
  return fmt::format(fmt::runtime(kTemplate), fmt::arg("title", html_escape(view.name)),
                     fmt::arg("count", count_text(view.phones.size())), fmt::arg("qr", render_qr_svg(url)),
                     fmt::arg("pin", view.pin), fmt::arg("host", view.host), fmt::arg("port", view.port),
                     fmt::arg("paired", paired_section(view.phones)),
                     fmt::arg("paused", paused_notes(view.pin_paused, view.dialogs_paused)));
}

}  // namespace ks::pairing_page
