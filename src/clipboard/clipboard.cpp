#include "clipboard/clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ranges>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "clipboard/image.hpp"
#include "linux/process.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoHelper =
    "no clipboard helper found. Install wl-clipboard on Wayland, or xclip on X11, the clipboard is the "
    "one feature that needs a package from your distribution.";
constexpr std::string_view kXselNoImages = "xsel cannot carry images; install xclip or wl-clipboard";

// A helper that hangs (a selection owner that never answers) must not hold a
// session or the watcher for ever.
constexpr auto kHelperTimeout = 5s;
constexpr std::size_t kMaxText = 16 * 1024 * 1024;
constexpr std::size_t kMaxPng = 64 * 1024 * 1024;
constexpr std::size_t kMaxTargets = 64 * 1024;
// Of a failing helper's standard error, this much goes into the error.
constexpr std::size_t kMaxHelperMessage = 4096;
constexpr auto kServedWithin = 1000ms;
constexpr auto kServedPoll = 20ms;
constexpr std::uint32_t kPhoneImageWidth = 1400;

using Argv = std::vector<std::string>;

// xclip as a selection owner answers every target with its own data, so the
// text targets are asked for only when the owner lists them.
constexpr std::string_view kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT"};

Argv xclip_read_command(std::string_view target) {
  return {"xclip", "-selection", "clipboard", "-t", std::string(target), "-o"};
}

Argv write_text_command(ClipboardHelper h) {
  switch (h) {
    case ClipboardHelper::WlClipboard: return {"wl-copy"};
    case ClipboardHelper::Xclip: return {"xclip", "-selection", "clipboard"};
    case ClipboardHelper::Xsel: return {"xsel", "--clipboard", "--input"};
    case ClipboardHelper::None: break;
  }
  return {};
}

Argv read_png_command(ClipboardHelper h) {
  switch (h) {
    case ClipboardHelper::WlClipboard: return {"wl-paste", "--type", "image/png"};
    case ClipboardHelper::Xclip: return xclip_read_command("image/png");
    case ClipboardHelper::Xsel:
    case ClipboardHelper::None: break;
  }
  return {};
}

Argv write_png_command(ClipboardHelper h) {
  switch (h) {
    case ClipboardHelper::WlClipboard: return {"wl-copy", "--type", "image/png"};
    case ClipboardHelper::Xclip: return {"xclip", "-selection", "clipboard", "-t", "image/png"};
    case ClipboardHelper::Xsel:
    case ClipboardHelper::None: break;
  }
  return {};
}

// The server's own reads never run side by side: xclip serves one reader at a time, and a
// reader that collides with another gets nothing or a cut text. A caller asking for what the
// read in flight asks for shares its result instead of queueing for a read of its own, and
// for a while after a read timed out (an owner that does not answer) reads fail at once: a
// hung owner costs each caller about one bound, however many callers there are.
constexpr auto kSilentOwnerPause = 3s;

struct Read {
  Argv argv;
  std::size_t max_output;
  bool done = false;
  Result<proc::RunOutput> result = Error("not read yet");
};

std::mutex reads_lock;
std::condition_variable reads_changed;
std::shared_ptr<Read> read_in_flight;
std::chrono::steady_clock::time_point silent_until;

Result<proc::RunOutput> run_reader(const Argv& argv, std::size_t max_output);

// Whether the owner's list of targets names `target`.
bool lists(std::string_view targets, std::string_view target) {
  for (auto line : std::views::split(targets, '\n'))
    if (std::string_view(line.begin(), line.end()) == target) return true;
  return false;
}

Result<proc::RunOutput> run_reader(const Argv& argv, std::size_t max_output) {
  std::unique_lock lock(reads_lock);
  for (;;) {
    if (std::chrono::steady_clock::now() < silent_until)
      return Error("the clipboard's owner did not answer a moment ago; not asked again yet");
    if (!read_in_flight) break;
    if (read_in_flight->argv == argv && read_in_flight->max_output >= max_output) {
      auto shared = read_in_flight;
      reads_changed.wait(lock, [&] { return shared->done; });
      return shared->result;
    }
    reads_changed.wait(lock);
  }
  auto mine = std::make_shared<Read>(Read{argv, max_output});
  read_in_flight = mine;
  lock.unlock();
  proc::RunOptions options;
  options.capture_stdout = options.capture_stderr = true;
  options.max_output = max_output;
  options.timeout = kHelperTimeout;
  const auto started = std::chrono::steady_clock::now();
  auto result = proc::run(argv, options);
  lock.lock();
  if (!result && std::chrono::steady_clock::now() - started >= kHelperTimeout)
    silent_until = std::chrono::steady_clock::now() + kSilentOwnerPause;
  mine->result = std::move(result);
  mine->done = true;
  read_in_flight.reset();
  reads_changed.notify_all();
  // Nobody shares it (none can come now): the output, megabytes maybe, is moved, not copied.
  if (mine.use_count() == 1) return std::move(mine->result);
  return mine->result;
}

// "xclip failed (exit status: 1): Error: target TARGETS not available".
Error failed_with(std::string_view program, const proc::ExitStatus& status, std::string err) {
  err.erase(err.find_last_not_of(" \t\r\n") + 1);
  auto what = fmt::format("{} failed ({})", program, status.describe());
  if (err.empty()) return Error(std::move(what));
  return Error(lossy_utf8(err)).context(std::move(what));
}

Status ended_well(const Argv& argv, const proc::RunOutput& run) {
  if (run.status.success()) return {};
  return failed_with(argv[0], run.status, run.err.substr(0, kMaxHelperMessage));
}

// Unless `whole` is asked for, the exit status is not looked at: an empty clipboard makes
// the helpers fail, and what they printed (usually nothing) is the text.
Result<std::string> read_text_with(ClipboardHelper helper, bool whole) {
  Argv argv;
  switch (helper) {
    case ClipboardHelper::WlClipboard:
      argv = {"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"};
      break;
    case ClipboardHelper::Xclip: {
      const Argv ask = xclip_read_command("TARGETS");
      auto targets = run_reader(ask, kMaxTargets);
      if (!targets) return std::move(targets).error();
      if (Status ok = ended_well(ask, *targets); whole && !ok) return std::move(ok).error();
      auto target = std::ranges::find_if(kTextTargets, [&](std::string_view t) { return lists(targets->out, t); });
      if (target == std::end(kTextTargets)) return std::string();
      argv = xclip_read_command(*target);
      break;
    }
    case ClipboardHelper::Xsel: argv = {"xsel", "--clipboard", "--output"}; break;
    case ClipboardHelper::None: return Error(std::string(kNoHelper));
  }
  auto r = run_reader(argv, kMaxText);
  if (!r) return std::move(r).error();
  if (Status ok = ended_well(argv, *r); whole && !ok) return std::move(ok).error();
  // Megabytes of text are held once where they can be.
  if (is_utf8(r->out)) return std::move(r->out);
  return lossy_utf8(r->out);
}

// "xclip failed (exit status: 1): Error: Can't open display: (null)", with
// the start of what the ended helper left in its standard error pipe.
Error helper_failed(const std::string& program, const proc::ExitStatus& status, const proc::Child& child) {
  // A child of the helper may hold the pipe open: take what is there.
  ::fcntl(child.stderr_fd(), F_SETFL, O_NONBLOCK);
  std::string err(kMaxHelperMessage, '\0');
  auto n = ::read(child.stderr_fd(), err.data(), err.size());
  err.resize(n > 0 ? std::size_t(n) : 0);
  return failed_with(program, status, std::move(err));
}

// The helpers (xclip, xsel, wl-copy) hand the selection to a child of theirs
// and return before it has been taken: a write is done once the clipboard
// serves the new content. `writer` is a wl-copy left running, whose early
// failure ends the wait.
Status wait_until_served(const std::function<bool()>& served, proc::Child& writer) {
  auto deadline = std::chrono::steady_clock::now() + kServedWithin;
  for (;;) {
    if (writer.pid() > 0) {
      auto ended = writer.try_wait();
      if (ended && *ended && !(*ended)->success()) return helper_failed("wl-copy", **ended, writer);
    }
    if (served()) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kServedPoll);
  }
  return Error::format("the clipboard did not serve the new content within {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(kServedWithin).count());
}

// Hands `data` to a writing helper and waits until the clipboard serves it.
// wl-copy may go on serving the clipboard itself, so it is not waited for but
// left to the reaper; the others must end, and end well, within the limit.
Status feed_helper(ClipboardHelper helper, const Argv& argv, std::string_view data,
                   const std::function<bool()>& served) {
  proc::SpawnOptions streams;
  streams.in = streams.err = proc::Stdio::Pipe;
  auto child = proc::spawn(argv, streams);
  if (!child) return std::move(child).error();
  // A helper that ends before taking its input (no display) breaks the pipe:
  // its own message says more than that.
  auto written = child->write_input(data, kHelperTimeout);
  child->close_input();
  if (!written || helper != ClipboardHelper::WlClipboard) {
    auto ended = child->wait_for(kHelperTimeout);
    if (!ended) return std::move(ended).error();
    if (!*ended) {
      child->kill();
      (void)child->wait();
      if (!written) return written;
      return Error::format("{} did not finish within {} ms", argv[0],
                           std::chrono::duration_cast<std::chrono::milliseconds>(kHelperTimeout).count());
    }
    if (!(*ended)->success()) return helper_failed(argv[0], **ended, *child);
    if (!written) return written;
  }
  return wait_until_served(served, *child);
}

std::optional<std::string> snapshot_text() {
  auto text = read_clipboard_text();
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<std::uint8_t>> snapshot_png() {
  auto png = read_clipboard_png();
  if (!png) return std::nullopt;
  return downscale_png(*png, kPhoneImageWidth);
}

std::uint64_t now_stamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The last text seen, by its length and hash: a copy would keep megabytes for good.
struct TextMark {
  std::size_t size;
  std::size_t hash;
  bool operator==(const TextMark&) const = default;
};
std::mutex last_text_lock;
std::optional<TextMark> last_text;

}  // namespace

ClipboardHelper detect_clipboard_helper() {
  if (std::getenv("WAYLAND_DISPLAY") && proc::program_on_path("wl-copy")) return ClipboardHelper::WlClipboard;
  if (proc::program_on_path("xclip")) return ClipboardHelper::Xclip;
  if (proc::program_on_path("xsel")) return ClipboardHelper::Xsel;
  return ClipboardHelper::None;
}

Result<std::string> read_clipboard_text() { return read_text_with(detect_clipboard_helper(), false); }

Result<std::string> read_clipboard_text_whole() { return read_text_with(detect_clipboard_helper(), true); }

Status write_clipboard_text(std::string_view text) {
  auto helper = detect_clipboard_helper();
  if (helper == ClipboardHelper::None) return Error(std::string(kNoHelper));
  auto served = [&] {
    auto now = read_clipboard_text();
    return now && *now == text;
  };
  return feed_helper(helper, write_text_command(helper), text, served);
}

std::optional<std::vector<std::uint8_t>> read_clipboard_png() {
  auto helper = detect_clipboard_helper();
  auto argv = read_png_command(helper);
  if (argv.empty()) return std::nullopt;
  // Asked for a target it does not list, xclip gives its text: megabytes for nothing.
  if (helper == ClipboardHelper::Xclip) {
    auto targets = run_reader(xclip_read_command("TARGETS"), kMaxTargets);
    if (!targets || !lists(targets->out, "image/png")) return std::nullopt;
  }
  auto r = run_reader(argv, kMaxPng);
  if (!r || !r->status.success() || r->out.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(r->out.begin(), r->out.end());
}

Status write_clipboard_png(std::span<const std::uint8_t> png) {
  auto helper = detect_clipboard_helper();
  if (helper == ClipboardHelper::None) return Error(std::string(kNoHelper));
  if (helper == ClipboardHelper::Xsel) return Error(std::string(kXselNoImages));
  auto served = [&] {
    auto now = read_clipboard_png();
    return now && std::ranges::equal(*now, png);
  };
  return feed_helper(helper, write_png_command(helper),
                     std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), served);
}

std::optional<std::vector<std::uint8_t>> downscale_png(std::span<const std::uint8_t> bytes, std::uint32_t max_width) {
  auto image = clip::decode_image(bytes);
  if (!image) return std::nullopt;
  if (max_width < image->width) {
    // Fit inside max_width x (max_width * h / w), keeping the aspect ratio.
    std::uint64_t w = image->width, h = image->height;
    std::uint64_t box_h = std::max<std::uint64_t>(1, std::uint64_t(max_width) * h / w);
    double ratio = std::min(double(max_width) / double(w), double(box_h) / double(h));
    auto nw = std::clamp<std::uint64_t>(std::llround(double(w) * ratio), 1, std::max<std::uint64_t>(1, max_width));
    auto nh = std::clamp<std::uint64_t>(std::llround(double(h) * ratio), 1, box_h);
    image = clip::resize_triangle(*image, std::uint32_t(nw), std::uint32_t(nh));
  }
  return clip::encode_png(*image);
}

ClipboardEvent clipboard_snapshot() { return ClipboardEvent{snapshot_text(), snapshot_png(), false}; }

std::uint64_t clipboard_change_stamp() {
  auto read = read_clipboard_text();
  return clipboard_change_stamp_of(read ? *read : std::string());
}

std::uint64_t clipboard_change_stamp_of(const std::string& text) {
  const TextMark mark{text.size(), std::hash<std::string_view>{}(text)};
  std::lock_guard lock(last_text_lock);
  if (last_text == mark) return 0;
  last_text = mark;
  return now_stamp();
}

std::optional<ClipboardEvent> clipboard_change(std::string text) {
  if (clipboard_change_stamp_of(text) == 0) return std::nullopt;
  std::optional<std::string> kept;
  if (!text.empty()) kept = std::move(text);
  return ClipboardEvent{std::move(kept), snapshot_png(), false};
}

}  // namespace ks
