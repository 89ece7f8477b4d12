#include "runtime/blocking_pool.hpp"

#include <atomic>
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
}  // namespace

NoBlockingThreads::NoBlockingThreads() { ++refusing; }
NoBlockingThreads::~NoBlockingThreads() { --refusing; }

bool start_blocking_thread(std::function<void()> body) {
  if (refusing.load() > 0) return false;
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ks
