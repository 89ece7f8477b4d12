#include "main/pending.hpp"

#include <cstdio>

#include "input/status_texts.hpp"
#include "server/banner.hpp"
#include "server/state.hpp"

namespace ks {

void pending_print_banner(ServerState& st) {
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
  v.address = "127.0.0.1";
  std::fputs(banner_head(v).c_str(), stdout);
  v.backend = wait_for_backend(input_backend_description);
  v.notice = input_notice();
  std::fputs(banner_tail(v).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace ks
