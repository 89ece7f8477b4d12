#pragma once
// approval/: the dialog at the computer that lets a new phone in.
//
// Asking the person at the computer whether a new phone may control it.

#include <string>
#include <string_view>

namespace ks {

enum class ApprovalOutcome { Approved = 0, Denied = 1, Unavailable = 2 };

// Drops line breaks, double quotes and backslashes and keeps the first 40 characters left.
std::string sanitize_dialog_text(std::string_view text);

// A name from a phone made fit for prompts and log lines: "A phone" when nothing visible is left.
std::string clean_device_name(std::string_view name);

// The prompt shown in the dialog, both names cleaned.
std::string approval_prompt(std::string_view phone_name, std::string_view computer_name);

// Shows a yes/no dialog with zenity, else kdialog, and waits for it. Blocking. Unavailable when
// no dialog could be shown, also when the program exits as for Deny after saying that it could
// not reach the display.
ApprovalOutcome ask_approval(std::string_view phone_name, std::string_view computer_name);

}  // namespace ks
