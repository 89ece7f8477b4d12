#include "clipboard/clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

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
constexpr std::uint32_t kPhoneImageWidth = 1400;

using Argv = std::vector<std::string>;

Argv read_text_command(ClipboardHelper h) {
  switch (h) {
    case ClipboardHelper::WlClipboard: return {"wl-paste", "--no-newline"};
    case ClipboardHelper::Xclip: return {"xclip", "-selection", "clipboard", "-o"};
    case ClipboardHelper::Xsel: return {"xsel", "--clipboard", "--output"};
    case ClipboardHelper::None: break;
  }
  return {};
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
    case ClipboardHelper::Xclip: return {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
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

// Hands `data` to a writing helper. wl-copy goes on serving the clipboard
// after taking its input, so it is left to the reaper instead of waited for.
Status feed_helper(ClipboardHelper helper, const Argv& argv, std::string_view data) {
  if (helper == ClipboardHelper::WlClipboard) {
    auto child = proc::spawn(argv, {proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Null});
    if (!child) return std::move(child).error();
    auto written = child->write_input(data, kHelperTimeout);
    child->detach();
    return written;
  }
  proc::RunOptions options;
  options.input = data;
  options.timeout = kHelperTimeout;
  auto r = proc::run(argv, options);
  if (!r) return std::move(r).error();
  return {};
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

std::mutex last_text_lock;
std::optional<std::string> last_text;

}  // namespace

ClipboardHelper detect_clipboard_helper() {
  if (std::getenv("WAYLAND_DISPLAY") && proc::program_on_path("wl-copy")) return ClipboardHelper::WlClipboard;
  if (proc::program_on_path("xclip")) return ClipboardHelper::Xclip;
  if (proc::program_on_path("xsel")) return ClipboardHelper::Xsel;
  return ClipboardHelper::None;
}

Result<std::string> read_clipboard_text() {
  auto helper = detect_clipboard_helper();
  if (helper == ClipboardHelper::None) return Error(std::string(kNoHelper));
  proc::RunOptions options;
  options.capture_stdout = options.capture_stderr = true;
  options.max_output = kMaxText;
  options.timeout = kHelperTimeout;
  // The exit status is not looked at: an empty clipboard makes the helpers
  // fail, and what they printed (usually nothing) is the text.
  auto r = proc::run(read_text_command(helper), options);
  if (!r) return std::move(r).error();
  return lossy_utf8(r->out);
}

Status write_clipboard_text(std::string_view text) {
  auto helper = detect_clipboard_helper();
  if (helper == ClipboardHelper::None) return Error(std::string(kNoHelper));
  return feed_helper(helper, write_text_command(helper), text);
}

std::optional<std::vector<std::uint8_t>> read_clipboard_png() {
  auto helper = detect_clipboard_helper();
  auto argv = read_png_command(helper);
  if (argv.empty()) return std::nullopt;
  proc::RunOptions options;
  options.capture_stdout = true;
  options.max_output = kMaxPng;
  options.timeout = kHelperTimeout;
  auto r = proc::run(argv, options);
  if (!r || !r->status.success() || r->out.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(r->out.begin(), r->out.end());
}

Status write_clipboard_png(std::span<const std::uint8_t> png) {
  auto helper = detect_clipboard_helper();
  if (helper == ClipboardHelper::None) return Error(std::string(kNoHelper));
  if (helper == ClipboardHelper::Xsel) return Error(std::string(kXselNoImages));
  return feed_helper(helper, write_png_command(helper),
                     std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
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
  std::string text = read ? std::move(*read) : std::string();
  std::lock_guard lock(last_text_lock);
  if (last_text && *last_text == text) return 0;
  last_text = std::move(text);
  return now_stamp();
}

std::optional<ClipboardEvent> clipboard_watch_round() {
  if (clipboard_change_stamp() == 0) return std::nullopt;
  return clipboard_snapshot();
}

}  // namespace ks
