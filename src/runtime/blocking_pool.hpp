#pragma once
// Blocking jobs awaited from coroutines: each job runs on a thread of its own, outside the
// asynchronous runtime, and a job that throws is reported as a failed job instead of taking
// the process down.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace ks {

// A job that did not run to its end, with the runtime's description of why.
struct JobFailure {
  std::string description;
};

template <class T>
using JobOutcome = std::variant<T, JobFailure>;

// "task send_media_command panicked: <what>".
std::string describe_job_failure(std::string_view task, std::exception_ptr error);

// Starts `body` on a fresh detached thread; false when no thread could be made.
bool start_blocking_thread(std::function<void()> body);

// Blocking threads not yet ended: lets a test end only after the jobs it started (they read
// the environment the next test changes).
std::size_t blocking_threads_running();

// While one lives, no blocking thread can be made: for tests of what a job that could not
// start gives.
class NoBlockingThreads {
 public:
  NoBlockingThreads();
  ~NoBlockingThreads();
  NoBlockingThreads(const NoBlockingThreads&) = delete;
  NoBlockingThreads& operator=(const NoBlockingThreads&) = delete;
};

// Runs `job` off the runtime and resumes the awaiting coroutine on its own executor with
// what the job returned, or the failure when it threw or could not be started.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<JobOutcome<T>> run_blocking(std::string task, F job) {
  static_assert(!std::is_void_v<T>, "blocking jobs return a value");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(JobOutcome<T>)>(
      [](auto handler, std::string task, F job) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // Shared so that the handler survives when the thread cannot be started.
        auto state = std::make_shared<std::pair<decltype(handler), decltype(work)>>(std::move(handler), std::move(work));
        // The work is given up only after the hand-over has returned: the handing thread still
        // touches the context after the handler may have run, and a context whose run() has
        // returned may be destroyed at once.
        auto finish = [state](JobOutcome<T> outcome) {
          auto ex = state->second.get_executor();
          boost::asio::dispatch(ex, [state, outcome = std::move(outcome)]() mutable {
            auto h = std::move(state->first);
            std::move(h)(std::move(outcome));
          });
          state->second.reset();
        };
        const bool started = start_blocking_thread([task, job = std::move(job), finish]() mutable {
          std::optional<JobOutcome<T>> outcome;
          try {
            outcome.emplace(std::in_place_index<0>, job());
          } catch (...) {
            outcome.emplace(std::in_place_index<1>, JobFailure{describe_job_failure(task, std::current_exception())});
          }
          { auto done = std::move(job); }  // what the job holds goes before the context may end
          finish(std::move(*outcome));
        });
        if (!started) finish(JobFailure{"task " + task + " could not be started: no thread available"});
      },
      boost::asio::use_awaitable, std::move(task), std::move(job));
}

// `run_blocking` for a job that gives a Result: a job that did not run to its end gives its
// failure as the error. Callers name `task` and `job` first: g++ 12 destroys the captures of a
// temporary in a co_await twice.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking_result(std::string task, F job) {
  auto outcome = co_await run_blocking(std::move(task), std::move(job));
  if (auto* failed = std::get_if<JobFailure>(&outcome)) co_return Error(failed->description);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace ks
