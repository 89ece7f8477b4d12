#pragma once
// The command line: 17 long options, read into Args.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ks {

struct Args {
  std::optional<std::string> name;
  std::optional<uint16_t> port;
  bool dry_run = false;
  bool check = false;
  bool serve = false;
  bool uninstall = false;
  bool install = false;
  bool grant_uinput = false;
  bool doctor = false;
  std::optional<std::string> qr_svg;
  bool pair = false;
  bool reset_trusted = false;
  bool devices = false;
  std::optional<std::string> forget;
  bool allow_shell = false;
  std::optional<std::string> config;
};

// What the parser decided: the values, or an exit with the text it printed.
struct ParserExit {
  int status;
};

// Parses the process arguments. Help and version go to `out`, usage errors to `err`.
std::variant<Args, ParserExit> parse_command_line(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace ks
