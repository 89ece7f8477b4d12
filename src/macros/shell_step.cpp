#include "macros/shell_step.hpp"

#include "linux/process.hpp"
#include "paths.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

// At most `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = text[i];
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Status shell_step_job(const std::string& cmd) {
  std::string dir = home_dir().value_or(".").string();
  auto run = proc::run({"/bin/sh", "-c", cmd},
                       {.capture_stdout = true, .capture_stderr = true, .cwd = dir});
  if (!run) return std::move(run).error();
  if (run->status.success()) return {};
  std::string text = first_chars(trim(lossy_utf8(run->err)), 200);
  return Error::format("exit {}: {}", run->status.code().value_or(-1), text);
}

}  // namespace ks
