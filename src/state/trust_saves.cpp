#include "state/trust_saves.hpp"

#include "runtime/blocking_pool.hpp"
#include "state/state.hpp"

namespace ks {
namespace {

// The job's result, or its failure as an error: a save that threw saved nothing. Its arguments are
// named by the callers: g++ 12 destroys the captures of a temporary in a co_await twice.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_the_pool(std::string task, F job) {
  auto outcome = co_await run_blocking(std::move(task), std::move(job));
  if (auto* failed = std::get_if<JobFailure>(&outcome)) co_return Error(failed->description);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> save_paired_phone(const std::shared_ptr<ServerState>& state,
                                                              const std::string& device_id, const std::string& name) {
  std::string task = "add_trusted_device";
  auto job = [state, device_id, name] {
    return add_trusted_device(SharedConfig{state->config_mutex, state->config}, device_id, name);
  };
  auto token = co_await on_the_pool<std::string>(std::move(task), std::move(job));
  co_return token;
}

boost::asio::awaitable<Result<std::optional<TrustedDevice>>> save_unpaired_phone(
    const std::shared_ptr<ServerState>& state, const std::string& key) {
  std::string task = "forget_device";
  auto job = [state, key] { return forget_device(SharedConfig{state->config_mutex, state->config}, key); };
  auto removed = co_await on_the_pool<std::optional<TrustedDevice>>(std::move(task), std::move(job));
  co_return removed;
}

}  // namespace ks
