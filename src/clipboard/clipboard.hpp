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

Result<std::string> read_clipboard_text();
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

// One round of the watcher: the event to publish when the text changed since
// the last look, else none.
std::optional<ClipboardEvent> clipboard_watch_round();

}  // namespace ks
