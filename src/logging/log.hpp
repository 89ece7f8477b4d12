#pragma once
// logging/: structured logging to the console and the log file.
//
// Structured logging: level, target (module path), message and named fields,
// to the console and to the log file in the state directory.

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ks::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

// Sets up both outputs from the environment; the first call wins.
void init();

// Writes out the queued log lines (waiting at most a second for the file, and for the console as
// long as it goes on taking them), for a process that ends without running static destructors
// while other threads are still alive.
void finish();

// Text for people (the banner, a command's answer) on standard output: through the console's queue,
// so it keeps its place among the log lines and the caller never waits for the console.
void print(std::string text);
// The same for text of which only the newest copy matters (the banner, with the current PIN): a
// console that stops taking lines never loses the newest, and shows it once it takes lines again.
void print_latest(std::string text);

// Waits until every console line queued so far is written.
void flush_console();

// Whether an event at `level` for `target` passes the filter.
bool enabled(Level level, std::string_view target);

// Logs one event; control characters in the message and the field values are escaped.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Control characters as \n, \r, \t or \u{..}, so a logged value cannot forge lines.
std::string escape_control(std::string_view text);

#define KS_LOG_LEVEL_FN(fn, lvl)                                                         \
  template <class... A>                                                                  \
  void fn(std::string_view target, fmt::format_string<A...> f, A&&... args) {            \
    if (enabled(lvl, target)) event(lvl, target, fmt::format(f, std::forward<A>(args)...)); \
  }
KS_LOG_LEVEL_FN(error, Level::Error)
KS_LOG_LEVEL_FN(warn, Level::Warn)
KS_LOG_LEVEL_FN(info, Level::Info)
KS_LOG_LEVEL_FN(debug, Level::Debug)
#undef KS_LOG_LEVEL_FN

}  // namespace ks::log
