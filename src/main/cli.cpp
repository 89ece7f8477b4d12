#include "main/cli.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "quote.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

constexpr const char* kAbout =
    "Desktop companion for the Kestrown iOS app: LAN discovery, pairing, and input injection.";

struct OptionDoc {
  const char* flag;
  const char* value;  // null for flags
  const char* help;
};

// In the order they are declared, listed and read back.
constexpr OptionDoc kOptions[] = {
    {"--name", "NAME", "Display name advertised on the network (persisted)"},
    {"--port", "PORT", "Listen port (persisted; default 1978)"},
    {"--dry-run", nullptr, "Count input events instead of injecting them (no permissions needed)"},
    {"--check", nullptr, "Report the Accessibility permission status and exit"},
    {"--serve", nullptr,
     "Always serve, never fall back to showing the pairing page. The login agent passes this: without it, a "
     "relaunch that races the previous instance would open a browser tab and exit instead of serving"},
    {"--uninstall", nullptr, "Remove Kestrown from this computer (Windows)"},
    {"--allow-firewall", nullptr,
     "Add the inbound firewall rule and exit. Run elevated by the installer; not meant to be typed"},
    {"--install", nullptr, "Install into this user's own account and start with the session (Linux)"},
    {"--grant-uinput", nullptr,
     "Write the udev rule that lets this user create a virtual input device, and exit. Asks for sudo once; "
     "nothing else here ever needs root"},
    {"--doctor", nullptr,
     "Report what this computer can and cannot do, and exit. The one command to run when the phone connects "
     "but nothing happens"},
    {"--qr-svg", "TEXT",
     "Print a QR code for any text, as SVG, and exit. Used to build the download page's \"get the app\" code"},
    {"--pair", nullptr, "Show the pairing page (QR + PIN) for a server already running"},
    {"--reset-trusted", nullptr, "Forget all paired devices"},
    {"--devices", nullptr, "List the phones paired with this computer, and exit"},
    {"--forget", "NAME_OR_ID",
     "Unpair one phone, by the name shown in --devices or its id. Works while the server is running: it is "
     "told, so the phone drops now rather than the next time it happens to reconnect"},
    {"--allow-shell", nullptr,
     "Let macros run shell commands (off by default: any paired phone could then execute arbitrary commands "
     "on this computer)"},
    {"--config", "CONFIG", "Alternate config file path (default: OS config dir /Kestrown/config.json)"},
};

constexpr std::string_view kBuiltInFlags[] = {"--help", "-h", "--version", "-V"};

const OptionDoc* find_option(std::string_view flag) {
  for (const auto& o : kOptions)
    if (flag == o.flag) return &o;
  return nullptr;
}

bool is_built_in(std::string_view flag) {
  return std::find(std::begin(kBuiltInFlags), std::end(kBuiltInFlags), flag) != std::end(kBuiltInFlags);
}

bool is_option_name(std::string_view text) { return is_built_in(text) || find_option(text) != nullptr; }

// A usage error the parser cannot see: CLI11 reads "--check=no" as the flag switched off,
// and "--name= --check" as a name. Our flags take no value, and no value may be empty or
// look like one of our options (a script that lost a word must not have "--check" saved as a name).
std::optional<std::string> misuse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const auto eq = arg.find('=');
    const std::string_view flag = arg.substr(0, eq);
    const OptionDoc* o = find_option(flag);
    if (!o && !is_built_in(flag)) continue;
    const bool takes_value = o && o->value;
    if (!takes_value) {
      if (eq != std::string_view::npos) return fmt::format("the flag {} takes no value", flag);
      continue;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      continue;  // the parser reports the missing value
    }
    if (value.empty()) return fmt::format("{} needs a value, and it is empty", flag);
    const std::string_view value_flag = value.substr(0, value.find('='));
    if (is_option_name(value_flag))
      return fmt::format("{} needs a value, and {} is an option", flag, quote_text(value));
  }
  return std::nullopt;
}

// Decimal digits only: strtol-style readers take 017 as octal, 0x10 as hex and " 12" as 12.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 0 would have the system pick the ports while the banner, the page and mDNS said 0.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> bad_value(const Args& a, const std::optional<std::string>& port_text) {
  if (a.name) {
    if (!is_utf8(*a.name)) return fmt::format("--name: {} is not valid UTF-8", quote_text(*a.name));
    if (!has_visible_char(*a.name))
      return fmt::format("--name: {} has no visible character", quote_text(*a.name));
  }
  if (port_text && !decimal_port(*port_text))
    return fmt::format("--port: {} is not a decimal number from 1 to 65535", quote_text(*port_text));
  return std::nullopt;
}

std::string usage_line(const std::string& program) { return fmt::format("Usage: {} [OPTIONS]", program); }

std::string help_text(const std::string& program) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, usage_line(program));
  auto row = [&](const std::string& left, const char* help) {
    out += fmt::format("  {:<28}  {}\n", left, help);
  };
  for (const auto& o : kOptions) {
    std::string left = std::string("    ") + o.flag;
    if (o.value) left += fmt::format(" <{}>", o.value);
    row(left, o.help);
  }
  row("-h, --help", "Print help");
  row("-V, --version", "Print version");
  return out;
}

}  // namespace

std::variant<Args, ParserExit> parse_command_line(int argc, const char* const* argv, std::FILE* out,
                                                  std::FILE* err) {
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kestrown-server";
  Args a;
  bool allow_firewall = false;
  std::optional<std::string> port;

  CLI::App app{kAbout, "kestrown-server"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "0.1.0");
  app.allow_windows_style_options(false);
  app.add_option("--name", a.name);
  app.add_option("--port", port);
  app.add_flag("--dry-run", a.dry_run);
  app.add_flag("--check", a.check);
  app.add_flag("--serve", a.serve);
  app.add_flag("--uninstall", a.uninstall);
  app.add_flag("--allow-firewall", allow_firewall);
  app.add_flag("--install", a.install);
  app.add_flag("--grant-uinput", a.grant_uinput);
  app.add_flag("--doctor", a.doctor);
  app.add_option("--qr-svg", a.qr_svg);
  app.add_flag("--pair", a.pair);
  app.add_flag("--reset-trusted", a.reset_trusted);
  app.add_flag("--devices", a.devices);
  app.add_option("--forget", a.forget);
  app.add_flag("--allow-shell", a.allow_shell);
  app.add_option("--config", a.config);

  auto usage_error = [&](const std::string& what) {
    std::fputs(fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", log::escape_control(what),
                           usage_line(program))
                   .c_str(),
               err);
    return ParserExit{2};
  };
  if (auto what = misuse(argc, argv)) return usage_error(*what);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(help_text(program).c_str(), out);
    return ParserExit{0};
  } catch (const CLI::CallForVersion&) {
    std::fputs("kestrown-server 0.1.0\n", out);
    return ParserExit{0};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (auto what = bad_value(a, port)) return usage_error(*what);
  if (port) a.port = decimal_port(*port);
  (void)allow_firewall;  // accepted, without effect on this platform
  return a;
}

}  // namespace ks
