#include "approval/approval.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "approval/dialog_markup.hpp"
#include "linux/err_file.hpp"
#include "linux/process.hpp"
#include "logging/log.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

constexpr std::string_view kTarget = "kestrown_server::approval";
constexpr size_t kMaxNameChars = 40;

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes, so they count once).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

void info(std::string_view message) { log::event(log::Level::Info, kTarget, message); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What zenity (GTK) and kdialog (Qt) print when they cannot reach the display; they exit 1 then,
// as for Deny. Asking the program rather than probing the display ourselves: only it knows which
// display it tried, with what authorisation, and whether it fell back from Wayland to X11.
constexpr std::string_view kDisplayFailures[] = {
    "cannot open display",                         // GTK
    "failed to open display",                      // GTK, in other places
    "could not connect to display",                // Qt's xcb platform
    "no qt platform plugin could be initialized",  // Qt, after every platform failed
};

// The line of `err` that says the display could not be reached, from that phrase on; none when
// no line says so.
std::optional<std::string> display_failure(std::string_view err) {
  const std::string lower = ascii_lower(err);
  for (auto phrase : kDisplayFailures) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    const size_t end = std::min(err.find('\n', at), at + 200);
    std::string line = lossy_utf8(err.substr(at, end - at));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize_dialog_text(std::string_view text) {
  std::string out;
  size_t kept = 0;
  size_t i = 0;
  while (i < text.size() && kept < kMaxNameChars) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"' || c == '\\') {
      ++i;
      continue;
    }
    size_t len = sequence_length(static_cast<unsigned char>(c));
    if (i + len > text.size()) len = text.size() - i;
    out.append(text.substr(i, len));
    i += len;
    ++kept;
  }
  return out;
}

std::string clean_device_name(std::string_view name) {
  std::string cleaned = sanitize_dialog_text(name);
  if (!has_visible_char(lossy_utf8(cleaned))) return "A phone";
  return cleaned;
}

std::string approval_prompt(std::string_view phone_name, std::string_view computer_name) {
  return clean_device_name(phone_name) + " wants to control " + clean_device_name(computer_name) +
         ".\n\nAllow it to move the cursor and type here?";
}

ApprovalOutcome ask_approval(std::string_view phone_name, std::string_view computer_name) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    info("no graphical session to ask in; falling back to the PIN");
    return ApprovalOutcome::Unavailable;
  }
  const std::string prompt = approval_prompt(phone_name, computer_name);
  std::vector<std::string> argv;
  if (proc::has_program("zenity")) {
    // --no-markup: the names come from the phone and must show as typed, not as Pango markup.
    argv = {"zenity", "--question", "--title=Kestrown", "--ok-label=Allow", "--cancel-label=Deny",
            "--no-markup", "--text", prompt};
  } else if (proc::has_program("kdialog")) {
    argv = {"kdialog", "--title", "Kestrown", "--yes-label", "Allow", "--no-label", "Deny",
            "--yesno", kdialog_plain_text(prompt)};
  } else {
    info("no zenity or kdialog to ask with; falling back to the PIN. Install either one for the one-click approval.");
    return ApprovalOutcome::Unavailable;
  }

  auto could_not_run = [](const Error& e) {
    info(fmt::format("could not run the dialog ({}); falling back to the PIN", e.full()));
    return ApprovalOutcome::Unavailable;
  };
  // The dialog shares the server's environment, input and output; its standard error is kept,
  // since what it says there tells a dialog that could not be shown from a Deny.
  auto err = proc::ErrFile::open("kestrown-dialog-");
  if (!err) return could_not_run(err.error());
  const proc::SpawnOptions stdio{.in = proc::Stdio::Inherit, .out = proc::Stdio::Inherit, .err = proc::Stdio::Fd,
                                 .err_fd = err->fd()};
  auto child = proc::spawn(argv, stdio);
  if (!child) return could_not_run(child.error());
  auto status = err->wait(*child);
  if (!status) return could_not_run(status.error());
  if (status->code() == 0) return ApprovalOutcome::Approved;
  std::string why = status->describe();
  if (status->code() == 1) {
    auto failure = display_failure(err->head());
    if (!failure) return ApprovalOutcome::Denied;
    why += ": " + *failure;
  }
  info(fmt::format("the dialog could not be shown ({}); falling back to the PIN", why));
  return ApprovalOutcome::Unavailable;
}

}  // namespace ks
