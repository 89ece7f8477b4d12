#pragma once
// What a new config.json holds.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace ks::config {

// The host name as text with every trailing ".local" removed (case-sensitive);
// "My Computer" when there is no host name to read.
std::string display_name_from_host(const std::optional<std::string_view>& host_bytes);
// A fresh record: new server id, the machine's display name, port 1978, nobody trusted.
Config default_config();

}  // namespace ks::config
