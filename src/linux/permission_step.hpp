#pragma once
// The one-time step that lets this user create virtual input devices: a udev
// rule, the uinput module at boot, and membership of the input group, run as root.

#include <string>

#include "error.hpp"

namespace ks {

inline constexpr const char* kUdevRulePath = "/etc/udev/rules.d/70-kestrown-uinput.rules";
inline constexpr const char* kModulesLoadPath = "/etc/modules-load.d/kestrown-uinput.conf";
inline constexpr const char* kUdevRule =
    "# Kestrown: let the logged-in user create a virtual input device.\n"
    "KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\", OPTIONS+=\"static_node=uinput\"\n";

// USER (even empty), else LOGNAME.
Result<std::string> current_user();
// `text` as one single-quoted shell word.
std::string shell_quote(const std::string& text);
// The root script for `user`.
std::string permission_script(const std::string& user);
// Runs the script as root through pkexec (in a graphical session) or sudo; false when declined or failed.
Result<bool> run_privileged(const std::string& script);
// --grant-uinput: the console flow.
Status grant_uinput();
// Asked by the backend choice when no input road works: offers the step in a window.
bool offer_uinput_setup();

}  // namespace ks
