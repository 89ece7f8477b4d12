#pragma once
// clipboard/: the desktop clipboard through its helper programs, and the watcher that shares it.
//
// The desktop clipboard, reached through its command-line programs:
// wl-clipboard under Wayland, else xclip, else xsel. Every call blocks while
// its helper runs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "protocol/clipboard_event.hpp"

namespace ks {

enum class ClipboardHelper { WlClipboard, Xclip, Xsel, None };

// Chosen afresh on every call, so a helper installed while the server runs is used.
ClipboardHelper detect_clipboard_helper();

// The text as the helper printed it: its exit status is not looked at, as an empty
// clipboard makes the helpers fail.
Result<std::string> read_clipboard_text();
// The text only when the helpers ended well: a failure may be a reader's collision with
// another or a cut transfer rather than an empty clipboard, so the watcher reads again.
Result<std::string> read_clipboard_text_whole();
Status write_clipboard_text(std::string_view text);
// The raw bytes the helper gave for image/png, unchecked; none without an image.
std::optional<std::vector<std::uint8_t>> read_clipboard_png();
Status write_clipboard_png(std::span<const std::uint8_t> png);

// The image as a new PNG at most `max_width` pixels wide; none when it cannot be
// decoded or encoded.
std::optional<std::vector<std::uint8_t>> downscale_png(std::span<const std::uint8_t> bytes, std::uint32_t max_width);

// The clipboard as the phone's clip_get sees it.
ClipboardEvent clipboard_snapshot();

// 0 when the clipboard text is the one seen last time, else the time of this
// look in milliseconds since the epoch.
std::uint64_t clipboard_change_stamp();
// The same for a text read already.
std::uint64_t clipboard_change_stamp_of(const std::string& text);

// The event to publish when `text`, just read, differs from the text seen last
// time: the text with the clipboard's image; else none.
std::optional<ClipboardEvent> clipboard_change(std::string text);

}  // namespace ks
