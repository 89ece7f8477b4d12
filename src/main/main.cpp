#include "main/main.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "config/commands.hpp"
#include "config/config.hpp"

#include "linux/doctor.hpp"
#include "linux/installer.hpp"
#include "linux/permission_step.hpp"
#include "linux/uinput_access.hpp"
#include "linux/x11_xtest.hpp"
#include "logging/log.hpp"
#include "main/cli.hpp"
#include "main/serve.hpp"
#include "main/stop_signals.hpp"
#include "pairing_page/opener.hpp"
#include "pairing_page/qr_code.hpp"
#include "pairing_page/unpair_client.hpp"

namespace ks {
namespace {

void say(const std::string& line) { log::print(line + "\n"); }

// What the backend choice would take without uinput in an X11 session.
bool xtest_serves() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || std::getenv("WAYLAND_DISPLAY")) return false;
  return connect_xtest().ok();
}

Status install() {
  auto path = install_self();
  if (!path) return std::move(path).error();
  say(fmt::format("Installed to {}. It will start with your session.", path->string()));
  if (uinput_writable()) return {};
  say("");
  if (xtest_serves()) {
    say("Input goes through XTest on this X server, so the cursor will move.");
    say("Optional: a virtual device in the kernel instead, which also works under");
    say("Wayland. It adds you to the 'input' group, which can read every keyboard:");
  } else {
    say("One thing left: this user cannot create input devices yet, so the ");
    say("cursor will not move. Run:");
  }
  say("");
  say(fmt::format("  {} --grant-uinput", path->string()));
  say("");
  return {};
}

Status forget(Config& cfg, const std::string& key) {
  auto reply = pairing_page::request_unpair(cfg.port, key);
  if (!reply) return std::move(reply).error();
  switch (*reply) {
    case pairing_page::UnpairReply::Removed:
      say(fmt::format("Unpaired {}.", log::escape_control(key)));
      return {};
    case pairing_page::UnpairReply::Disconnected:
      say(fmt::format("Unpaired {}. It has been disconnected.", log::escape_control(key)));
      return {};
    case pairing_page::UnpairReply::NotRemoved:
      say(no_such_phone_line(key));
      return {};
    case pairing_page::UnpairReply::NoServer:
      break;
  }
  auto line = forget_in_file(cfg, key);
  if (!line) return std::move(line).error();
  say(*line);
  return {};
}

// The error with each message's control characters escaped: messages quote names and file contents.
Error escaped(const Error& e) {
  const auto& chain = e.chain();
  if (chain.empty()) return e;
  Error out(log::escape_control(chain.back()));
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out = std::move(out).context(log::escape_control(*it));
  return out;
}

// Whether a listener can bind 0.0.0.0 on `port` now; it is closed at once.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

// The start options that a running copy does not take, and how to apply them; none when none was
// given. A --port that is config.json's already changes nothing.
std::optional<std::string> not_applied_line(const Args& a, std::uint16_t configured_port) {
  std::vector<std::string> options;
  if (a.name) options.push_back("--name");
  if (a.port && *a.port != configured_port) options.push_back("--port");
  if (a.reset_trusted) options.push_back("--reset-trusted");
  if (options.empty()) return std::nullopt;
  return fmt::format("Not applied, as that copy is running: {}. Stop it first, then start again with {}{}.",
                     fmt::join(options, ", "), options.size() == 1 ? "it" : "them",
                     a.reset_trusted ? "; or unpair phones one by one with the page's Unpair buttons" : "");
}

// The operations that need the configuration, then the start of serving.
Status run_with_config(const Args& a) {
  auto loaded = load_config(a.config ? std::optional<std::filesystem::path>(*a.config) : std::nullopt);
  if (!loaded) return std::move(loaded).error();
  Config cfg = std::move(*loaded);
  if (a.pair) return pairing_page::open_pairing_page(a.port.value_or(cfg.port));
  if (a.devices) {
    log::print(devices_listing(cfg));
    return {};
  }
  if (a.forget) return forget(cfg, *a.forget);

  const std::uint16_t port = a.port.value_or(cfg.port);
  if (!a.serve && !port_free(port)) {
    say("Kestrown is already running, opening the pairing page.");
    if (auto line = not_applied_line(a, cfg.port)) say(*line);
    return pairing_page::open_pairing_page(port);
  }
  if (auto st = apply_start_options(cfg, {a.name, a.port, a.reset_trusted}); !st) return st;
  return serve(std::move(cfg), a);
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
  // Checked before anything is printed: a text the code cannot hold leaves stdout empty.
  if (a.qr_svg)
    if (auto grid = pairing_page::encode_qr(*a.qr_svg); !grid)
      return std::move(grid).error().context("making the QR code of the --qr-svg text");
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
  end_children_with_the_server();
  // A closed terminal or a reader that went away (`| head`) costs the console, not the server:
  // writes to it fail with EPIPE and the log file goes on. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // Help and usage are written straight to standard output, before any log line is queued.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::init();
  auto parsed = parse_command_line(argc, argv, stdout, stderr);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return exit->status;
  Status result = run(std::get<Args>(parsed));
  std::fflush(stdout);
  if (result.ok()) return 0;
  std::fputs(escaped(result.error()).report().c_str(), stderr);
  // A serve that failed part-way leaves the injector and watcher threads running; tearing down
  // statics under them would crash, so the process ends without that once the output is out.
  log::finish();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace ks
