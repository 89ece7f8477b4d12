#pragma once
// Pairing and unpairing as the serving process does them: the file's lock, reading, writing and
// the rename run on the blocking pool while the caller awaits them, so its thread goes on serving
// the other connections, and the Config lock is never held across any of it. The arguments are
// copied before the first wait.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error.hpp"

namespace ks {

struct ServerState;

// add_trusted_device on the shared record: the new device token, or why it was not saved.
boost::asio::awaitable<Result<std::string>> save_paired_phone(const std::shared_ptr<ServerState>& state,
                                                              const std::string& device_id, const std::string& name);
// forget_device on the shared record.
boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_unpaired_phone(
    const std::shared_ptr<ServerState>& state, const std::string& key);

// forget_token on the shared record.
boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_pairing_undone(
    const std::shared_ptr<ServerState>& state, const std::string& token);

}  // namespace ks
