/*
 * Keeps two process-wide optional texts, the input backend description and a user notice, each in
 * its own mutex-guarded holder created on first use. Setters replace the text and wake any waiter;
 * getters return a copy taken under the lock. Recording the description also logs it, and
 * wait_for_input_backend blocks on the description holder until a text is set or the limit runs
 * out.
 */
#include "input/status_texts.hpp"

#include <condition_variable>
#include <mutex>

#include "logging/log.hpp"

namespace ks {
namespace {

struct Guarded {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> value;

  void set(std::string v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once instead of
    // blocking on it again.
    changed.notify_all();
  }
  std::optional<std::string> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and returns at once when a text is already set; on
    // timeout the value is still read and may be empty.
    changed.wait_for(lock, limit, [&] { return value.has_value(); });
    return value;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

Guarded& description() {
  // A function-local static is built on first call, and that initialisation is thread-safe in
  // C++11 and later.
  static Guarded g;
  return g;
}

Guarded& notice() {
  static Guarded g;
  return g;
}

}  // namespace

void record_input_backend(std::string text) {
  log::info("kestrown_server::input", "input: {}", text);
  description().set(std::move(text));
}

void set_input_notice(std::string text) { notice().set(std::move(text)); }

std::optional<std::string> input_notice() { return notice().get(); }

std::optional<std::string> input_backend_description() { return description().get(); }

std::optional<std::string> wait_for_input_backend(std::chrono::milliseconds limit) {
  return description().wait(limit);
}

}  // namespace ks
