/*
 * Grants this user the right to create uinput devices, either from the console through
 * grant_uinput or in a question window through offer_uinput_setup. Both build one root shell
 * script from the header's rule and paths and run it through run_privileged. run_privileged
 * prefers pkexec in a graphical session and uses sudo otherwise, or after pkexec fails. Children
 * inherit the terminal so password prompts reach the user. Both flows stop early when
 * uinput_writable already holds.
 */
#include "linux/permission_step.hpp"

#include <cstdlib>

#include "linux/process.hpp"
#include "linux/uinput_access.hpp"
#include "logging/log.hpp"
#include "utf8.hpp"

namespace ks {
namespace {

constexpr const char* kTarget = "kestrown_server::linux::setup";
constexpr const char* kQuestion =
    "Kestrown cannot move the cursor on this desktop.\n\n"
    "It can set up a virtual mouse in the kernel instead, which works everywhere. This needs your password "
    "once, and takes effect after you log out and back in.\n\n"
    "Set it up now?";
constexpr const char* kDone = "Done. Log out and back in, and the cursor will work.";

// Either variable being set, even to an empty value, counts.
bool graphical_session() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

void say(const std::string& text) { log::print(text); }

Result<proc::ExitStatus> run_inheriting(const std::vector<std::string>& argv) {
  // Inheriting the terminal lets sudo ask for the password where the user typed the command.
  auto child = proc::spawn(argv, {proc::Stdio::Inherit, proc::Stdio::Inherit, proc::Stdio::Inherit, {}});
  if (!child) return std::move(child).error();
  return child->wait();
}

// Runs a dialog and waits; a failure to start it counts as "no".
bool dialog_says_yes(const std::vector<std::string>& argv) {
  auto status = run_inheriting(argv);
  return status && status->success();
}

}  // namespace

Result<std::string> current_user() {
  // A USER that is not valid UTF-8 falls through to LOGNAME, which is taken without that check.
  if (const char* u = std::getenv("USER"); u && is_utf8(u)) return std::string(u);
  if (const char* l = std::getenv("LOGNAME")) return std::string(l);
  return Error("cannot tell which user to grant this to");
}

// Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// set -e stops at the first failing command, except modprobe, whose failure is allowed. printf
// '%s' writes the rule without reading escapes in it. The user name is quoted, while the two paths
// are fixed and go in bare.
std::string permission_script(const std::string& user) {
  return "set -e\n"
         "printf '%s' " + shell_quote(kUdevRule) + " > " + kUdevRulePath + "\n"
         "modprobe uinput || true\n"
         "echo uinput > " + kModulesLoadPath + "\n"
         "udevadm control --reload-rules\n"
         "udevadm trigger --subsystem-match=misc --action=add\n"
         "usermod -a -G input " + shell_quote(user) + "\n";
}

Result<bool> run_privileged(const std::string& script) {
  if (graphical_session() && proc::has_program("pkexec")) {
    // If pkexec cannot be started at all, that error is returned without trying sudo.
    auto status = run_inheriting({"pkexec", "/bin/sh", "-c", script});
    if (!status) return std::move(status).error().context("asking for the permission through polkit");
    if (status->success()) return true;
    if (status->code() == 126) return false;  // the user dismissed or was refused the authorisation
    log::warn(kTarget, "pkexec could not run the step ({}); trying sudo", status->describe());
  }
  auto status = run_inheriting({"sudo", "sh", "-c", script});
  if (!status) return std::move(status).error().context("running the permission step with sudo");
  // false covers a refused password and a failed script alike.
  return status->success();
}

Status grant_uinput() {
  if (uinput_writable()) {
    say("Already able to create input devices, nothing to do.\n");
    return {};
  }
  auto user = current_user();
  if (!user) return std::move(user).error();
  say("Kestrown needs permission to create a virtual mouse and keyboard.\n");
  say("This writes one udev rule, loads the uinput module now and at every boot, and adds you to the 'input' group:\n\n");
  say(fmt::format("  {}\n", kUdevRulePath));
  say("  modprobe uinput\n");
  say(fmt::format("  {}\n", kModulesLoadPath));
  say(fmt::format("  usermod -a -G input {}\n\n", *user));
  log::flush_console();  // before the password prompt
  auto done = run_privileged(permission_script(*user));
  if (!done) return std::move(done).error();
  if (!*done) return Error("the permission step did not complete");
  say("\nDone. Log out and back in, group membership only applies to new sessions.\n");
  return {};
}

// True only when access already works or the script ran to success; the grant itself still waits
// for a new login.
bool offer_uinput_setup() {
  if (uinput_writable()) return true;
  if (!graphical_session()) return false;
  auto user = current_user();
  if (!user) return false;
  bool zenity = proc::has_program("zenity");
  // zenity wins when both exist; kdialog is looked for only without it.
  bool kdialog = !zenity && proc::has_program("kdialog");
  if (!zenity && !kdialog) {
    log::info(kTarget, "no zenity or kdialog, so the grant cannot be offered in a window");
    return false;
  }
  bool yes = zenity ? dialog_says_yes({"zenity", "--question", "--title=Kestrown", "--ok-label=Set up",
                                       "--cancel-label=Not now", "--text", kQuestion})
                    : dialog_says_yes({"kdialog", "--title", "Kestrown", "--yes-label", "Set up", "--no-label",
                                       "Not now", "--yesno", kQuestion});
  if (!yes) return false;
  auto done = run_privileged(permission_script(*user));
  if (!done) {
    log::warn(kTarget, "the permission step failed: {}", done.error().full());
    return false;
  }
  if (!*done) return false;
  // The closing window is best effort: its result is ignored, and the programs are looked up
  // again.
  if (proc::has_program("zenity")) {
    (void)run_inheriting({"zenity", "--info", "--title=Kestrown", "--text", kDone});
  } else if (proc::has_program("kdialog")) {
    (void)run_inheriting({"kdialog", "--title", "Kestrown", "--msgbox", kDone});
  }
  return true;
}

}  // namespace ks
