#include "macros/shell_step.hpp"

#include <filesystem>

#include "linux/err_file.hpp"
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
  auto err = proc::ErrFile::open("kestrown-shell-");
  if (!err) return std::move(err).error();
  std::string dir = home_dir().value_or(".").string();
  // Standard output is not looked at, so it goes nowhere and never fills.
  proc::SpawnOptions options{.err = proc::Stdio::Fd, .cwd = dir, .err_fd = err->fd()};
  auto child = proc::spawn({"/bin/sh", "-c", cmd}, options);
  if (!child) return std::move(child).error();
  auto status = err->wait(*child);
  if (!status) return std::move(status).error();
  if (status->success()) return {};
  std::string text = first_chars(trim(lossy_utf8(err->head())), 200);
  return Error::format("exit {}: {}", status->code().value_or(-1), text);
}

}  // namespace ks
