#include "approval/approval.hpp"

#include <cstdlib>
#include <vector>

#include "approval/dialog_markup.hpp"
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

  // The dialog shares the server's environment and terminal.
  const proc::SpawnOptions stdio{proc::Stdio::Inherit, proc::Stdio::Inherit, proc::Stdio::Inherit, {}};
  auto child = proc::spawn(argv, stdio);
  if (!child) {
    info(fmt::format("could not run the dialog ({}); falling back to the PIN", child.error().full()));
    return ApprovalOutcome::Unavailable;
  }
  auto status = child->wait();
  if (!status) {
    info(fmt::format("could not run the dialog ({}); falling back to the PIN", status.error().full()));
    return ApprovalOutcome::Unavailable;
  }
  if (status->code() == 0) return ApprovalOutcome::Approved;
  if (status->code() == 1) return ApprovalOutcome::Denied;
  info(fmt::format("the dialog could not be shown ({}); falling back to the PIN", status->describe()));
  return ApprovalOutcome::Unavailable;
}

}  // namespace ks
