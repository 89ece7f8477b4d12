#include "logging/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "error.hpp"
#include "logging/filter.hpp"
#include "logging/flood_gate.hpp"
#include "logging/queued_console_sink.hpp"
#include "logging/queued_file_sink.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace ks::log {
namespace {

Filter g_filter = Filter::parse("info");
std::shared_ptr<spdlog::logger> g_logger;
std::shared_ptr<QueuedConsoleSink> g_console;
std::once_flag g_init_once;
// Never destroyed: the sweeping thread may still use it while the process ends.
FloodGate& g_gate = *new FloodGate;

// A whole line, time and level included, stays within 4 KiB.
constexpr std::size_t kLineBytes = 4096 - 64;
// A field (a phone's name or id, a peer, ...) shows its first 128 characters.
constexpr std::size_t kFieldChars = 128;
// The log file is started afresh at 10 MB; the older one is kept beside it.
constexpr std::uintmax_t kRotateBytes = 10 * 1024 * 1024;
// Console lines waiting for a console that does not take them, past what its pipe or terminal holds.
constexpr std::size_t kConsoleLines = 4096;
// How long the end of the process waits for a console that has stopped taking lines.
constexpr auto kStuckConsole = std::chrono::seconds(1);

// The longest start of `text` within `max` bytes that ends on a character's boundary.
std::string_view within_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::info: return " INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// "Kestrown" in the state directory, when a state or home directory is known.
std::optional<std::filesystem::path> log_folder() {
  auto state = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / "Kestrown";
}

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

void write_held_to(spdlog::logger& logger, const FloodGate::Held& held) {
  const std::string summary = held_summary(held);
  logger.log(to_spdlog(static_cast<Level>(held.level)), fmt::format("{}: {}", held.target, escape_control(summary)));
}

void write_held(const FloodGate::Held& held) { write_held_to(*g_logger, held); }

void install() {
  const char* env = std::getenv("KESTROWN_LOG");
  auto read = Filter::read(env ? env : "info");
  g_filter = read ? std::move(*read) : Filter::parse("info");

  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  g_console = std::make_shared<QueuedConsoleSink>(STDOUT_FILENO, kConsoleLines, colour);
  std::vector<spdlog::sink_ptr> sinks{g_console};

  // Why the log folder's file could not be had, said once the console is up.
  std::optional<std::string> no_file;
  if (auto dir = log_folder()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);  // an error here only matters when nothing is there
    struct stat st;
    if (::stat(dir->c_str(), &st) != 0) {
      no_file = fmt::format("cannot make the log folder {}: {}", dir->string(),
                            ec ? Error::os(ec.value()).message() : Error::os(errno).message());
    } else if (auto file = QueuedFileSink::open(*dir / "kestrown-server.log", 128000, kRotateBytes)) {
      sinks.push_back(file);
    } else {
      no_file = fmt::format("cannot write to the log folder {}: {}", dir->string(), Error::os(errno).message());
    }
  }

  g_logger = std::make_shared<spdlog::logger>("kestrown", sinks.begin(), sinks.end());
  g_logger->set_formatter(line_formatter());
  g_logger->set_level(spdlog::level::trace);  // filtering happens in enabled()
  g_logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(g_logger);
  // The sweeper below keeps the logger alive past the statics, so an orderly exit writes what is
  // still queued here, before they go.
  std::atexit(finish);
  if (no_file) event(Level::Warn, "kestrown_server::logging", *no_file + "; logging to the console only");
  if (!read)
    event(Level::Warn, "kestrown_server::logging",
          fmt::format("KESTROWN_LOG: {}; logging at info", read.error().message()));

  // Writes the count of a flood that has stopped, without waiting for the next event.
  std::thread([logger = g_logger] {
    const FloodGate::Report report = [&](const FloodGate::Held& held) { write_held_to(*logger, held); };
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      g_gate.sweep(FloodGate::Clock::now(), report);
    }
  }).detach();
}

}  // namespace

void init() { std::call_once(g_init_once, install); }

void finish() {
  if (!g_logger) return;
  for (const auto& sink : g_logger->sinks())
    if (auto file = std::dynamic_pointer_cast<QueuedFileSink>(sink)) file->drain_within(std::chrono::seconds(1));
  // A one-shot's output waits for a slow console, but not for one that has stopped.
  g_console->drain_unless_stuck(kStuckConsole);
}

void print(std::string text) {
  if (g_console) {
    g_console->print(std::move(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_latest(std::string text) {
  if (g_console) {
    g_console->print_latest(std::move(text));
    return;
  }
  print(std::move(text));
}

void flush_console() {
  if (g_console) g_console->drain();
}

bool enabled(Level level, std::string_view target) { return g_filter.allows(level, target); }

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!g_logger || !enabled(level, target)) return;
  // Debug and trace lines were asked for one by one: only the levels always on are summarised.
  if (level <= Level::Info && !g_gate.admit(static_cast<int>(level), target, message, FloodGate::Clock::now(), write_held))
    return;
  std::string line = fmt::format("{}: {}", target, escape_control(within_bytes(message, kLineBytes)));
  for (const auto& f : fields) {
    if (line.size() >= kLineBytes) break;
    fmt::format_to(std::back_inserter(line), " {}={}", f.name, escape_control(cut_text(f.value, kFieldChars)));
  }
  if (line.size() > kLineBytes) {
    line.resize(within_bytes(line, kLineBytes - 3).size());
    line += "\u2026";
  }
  g_logger->log(to_spdlog(level), line);
}

}  // namespace ks::log
