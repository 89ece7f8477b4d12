#include "state/trust_saves.hpp"

#include "runtime/blocking_pool.hpp"
#include "state/state.hpp"

namespace ks {

boost::asio::awaitable<Result<std::string>> save_paired_phone(const std::shared_ptr<ServerState>& state,
                                                              const std::string& device_id, const std::string& name) {
  std::string task = "add_trusted_device";
  auto job = [state, device_id, name] {
    return add_trusted_device(SharedConfig{state->config_mutex, state->config}, device_id, name);
  };
  auto token = co_await run_blocking_result(std::move(task), std::move(job));
  co_return token;
}

boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_unpaired_phone(
    const std::shared_ptr<ServerState>& state, const std::string& key) {
  std::string task = "forget_device";
  auto job = [state, key] { return forget_device(SharedConfig{state->config_mutex, state->config}, key); };
  auto removed = co_await run_blocking_result(std::move(task), std::move(job));
  co_return removed;
}

boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_pairing_undone(
    const std::shared_ptr<ServerState>& state, const std::string& token) {
  std::string task = "forget_token";
  auto job = [state, token] { return forget_token(SharedConfig{state->config_mutex, state->config}, token); };
  auto removed = co_await run_blocking_result(std::move(task), std::move(job));
  co_return removed;
}

}  // namespace ks
