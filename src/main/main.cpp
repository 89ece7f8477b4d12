#include "main/main.hpp"

#include <cstdio>

#include "linux/doctor.hpp"
#include "linux/installer.hpp"
#include "linux/permission_step.hpp"
#include "linux/uinput_access.hpp"
#include "logging/log.hpp"
#include "main/cli.hpp"
#include "main/pending.hpp"
#include "pairing_page/qr_code.hpp"

namespace ks {
namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

Status install() {
  auto path = install_self();
  if (!path) return std::move(path).error();
  say(fmt::format("Installed to {}. It will start with your session.", path->string()));
  if (uinput_writable()) return {};
  say("");
  say("One thing left: this user cannot create input devices yet, so the ");
  say("cursor will not move. Run:");
  say("");
  say(fmt::format("  {} --grant-uinput", path->string()));
  say("");
  return {};
}

// The one-shot operations in their order of precedence, then serving.
Status run(const Args& a) {
  if (a.check) {
    say("No permission checks needed on this OS (injection backend not implemented yet).");
    return {};
  }
  if (a.doctor) return run_doctor();
  if (a.grant_uinput) return grant_uinput();
  if (a.install) return install();
  if (a.uninstall) return uninstall_self();
  if (!a.serve && !is_installed_copy()) {
    say("Kestrown server, running from this copy.");
    say("  --install   keep it, and start it with your session");
    say("");
  }
  if (a.qr_svg) {
    say(pairing_page::render_qr_svg(*a.qr_svg));
    return {};
  }
  return run_with_config(a);
}

}  // namespace

int run_main(int argc, char** argv) {
  // Lines for people and log lines share standard output; keep them in order when it is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::init();
  auto parsed = parse_command_line(argc, argv, stdout, stderr);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return exit->status;
  Status result = run(std::get<Args>(parsed));
  std::fflush(stdout);
  if (result.ok()) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  return 1;
}

}  // namespace ks
