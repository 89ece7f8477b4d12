/*
 * Runs trusted-device edits on the blocking pool. Each function packs a job that builds a
 * SharedConfig from the state's config mutex and config, then awaits run_blocking_result on it.
 * Pairing adds a device and yields its token. Unpairing and undoing a pairing share forget_on_pool
 * and differ only in the forget function and the task name.
 */
#include "state/trust_saves.hpp"

#include "runtime/blocking_pool.hpp"
#include "state/state.hpp"

namespace ks {

boost::asio::awaitable<Result<std::string>> save_paired_phone(const std::shared_ptr<ServerState>& state,
                                                              const std::string& device_id, const std::string& name) {
  std::string task = "add_trusted_device";
  // The lambda captures state, device_id and name by value, so the caller's references need not
  // outlive the wait.
  auto job = [state, device_id, name] {
    return add_trusted_device(SharedConfig{state->config_mutex, state->config}, device_id, name);
  };
  auto token = co_await run_blocking_result(std::move(task), std::move(job));
  co_return token;
}

namespace {

using Forget = Result<std::optional<TrustedDevice>> (*)(SharedConfig, std::string_view);

// `forget` on the shared record, on the blocking pool.
boost::asio::awaitable<Result<std::optional<TrustedDevice>>> forget_on_pool(std::shared_ptr<ServerState> state,
                                                                             std::string task, Forget forget,
                                                                             std::string key) {
  auto job = [state, forget, key] { return forget(SharedConfig{state->config_mutex, state->config}, key); };
  auto removed = co_await run_blocking_result(std::move(task), std::move(job));
  co_return removed;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_unpaired_phone(
    const std::shared_ptr<ServerState>& state, const std::string& key) {
  // This function is not a coroutine; it returns forget_on_pool's awaitable, whose by-value
  // parameters copy state and key before the first suspension.
  return forget_on_pool(state, "forget_device", &forget_device, key);
}

boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_pairing_undone(
    const std::shared_ptr<ServerState>& state, const std::string& token) {
  return forget_on_pool(state, "forget_token", &forget_token, token);
}

}  // namespace ks
