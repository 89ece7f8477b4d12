#pragma once
// The command-line operations on the configuration: listing the paired phones,
// unpairing one in the file, and the settings applied before serving.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error.hpp"

namespace ks {

// What --devices prints, line breaks included.
std::string devices_listing(const Config& cfg);
// --forget when no server answers: removes the phone from the file and gives the line to print.
Result<std::string> forget_in_file(Config& cfg, std::string_view key);
// The line --forget prints when no phone matches.
std::string no_such_phone_line(std::string_view key);

struct StartOptions {
  std::optional<std::string> name;
  std::optional<std::uint16_t> port;
  bool reset_trusted = false;
};
// Applies --name, --port and --reset-trusted in that order, saving after each;
// the first failed save ends it. Prints "Trusted devices cleared." after a reset.
Status apply_start_options(Config& cfg, const StartOptions& opts);

}  // namespace ks
