#include "dispatch/banner.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "input/status_texts.hpp"
#include "logging/log.hpp"
#include "netiface/reachable.hpp"
#include "pairing_page/page_port.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/url.hpp"
#include "state/state.hpp"

namespace ks {

std::string banner_head(const BannerValues& v) {
  return fmt::format("\n  Kestrown \u00B7 server v0.1.0\n  {}, ws://{}:{}{}\n\n", log::escape_control(v.name),
                     v.address, v.port,
                     v.dry_run ? "  [dry-run: input is counted, not injected]" : "");
}

std::string banner_tail(const BannerValues& v) {
  std::string out;
  if (v.backend) out += fmt::format("  Input goes through:  {}\n", *v.backend);
  else out += "  Input:  still asking this desktop for permission, look for a dialog\n";
  if (v.notice) out += fmt::format("  \u26A0 {}\n", *v.notice);
  out += fmt::format("\n  Pairing PIN:  {}\n", v.pin);
  out += fmt::format("  Pairing page: http://127.0.0.1:{}/\n\n", pairing_page::page_port_for(v.port));
  std::string_view qr = v.qr_text;
  while (!qr.empty()) {
    const size_t nl = qr.find('\n');
    std::string_view line = qr.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    if (nl == std::string_view::npos) break;
    qr.remove_prefix(nl + 1);
  }
  out += "\n";
  return out;
}

namespace {

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void print_banner(ServerState& st) {
  BannerValues v;
  {
    std::lock_guard lock(st.config_mutex);
    v.name = st.config.name;
    v.port = st.config.port;
  }
  {
    std::lock_guard lock(st.pairing_mutex);
    v.pin = st.pairing.pin;
  }
  v.dry_run = st.dry_run;
  v.address = netiface::primary_address();
  if (auto qr = pairing_page::render_qr_text(pairing_page::build_pairing_url(v.address, v.port, v.name, v.pin))) {
    v.qr_text = std::move(*qr);
  }
  write_out(banner_head(v));
  v.backend = wait_for_input_backend(std::chrono::milliseconds(1500));  // woken when the injector records it
  v.notice = input_notice();
  write_out(banner_tail(v));
}

}  // namespace ks
