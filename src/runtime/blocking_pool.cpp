/*
 * Starts each blocking job on a detached thread of its own, and keeps two process-wide counters:
 * threads still alive, and live NoBlockingThreads guards that refuse new threads.
 */
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace ks {

std::string describe_job_failure(std::string_view task, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked: {}", task, e.what());
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

namespace {
std::atomic<int> refusing{0};
std::atomic<std::size_t> running{0};

struct Running {
  Running() { ++running; }
  ~Running() { --running; }
};
}  // namespace

std::size_t blocking_threads_running() { return running.load(); }

NoBlockingThreads::NoBlockingThreads() { ++refusing; }
NoBlockingThreads::~NoBlockingThreads() { --refusing; }

bool start_blocking_thread(std::function<void()> body) {
  if (refusing.load() > 0) return false;
  try {
    // The count rises before the thread exists; if the thread cannot be made, the only Running is
    // freed and the count drops back.
    auto counted = std::make_shared<Running>();
    std::thread([body = std::move(body), counted]() mutable {
      body();
      body = nullptr;  // what the job holds goes before it counts as ended
      counted.reset();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ks
