#pragma once
// Start-up steps whose features have not landed yet, each standing in for its real one.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error.hpp"

namespace ks {

struct ServerState;

// The banner without its QR code and address lookup.
void pending_print_banner(ServerState& state);

}  // namespace ks
