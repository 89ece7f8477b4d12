#include "actions/power.hpp"

#include <optional>
#include <utility>

#include "linux/process.hpp"
#include "quote.hpp"

namespace ks {
namespace {

std::optional<std::pair<const char*, const char*>> power_command(const std::string& act) {
  if (act == "lock") return std::pair{"loginctl", "lock-session"};
  if (act == "sleep") return std::pair{"systemctl", "suspend"};
  if (act == "restart") return std::pair{"systemctl", "reboot"};
  if (act == "shutdown") return std::pair{"systemctl", "poweroff"};
  return std::nullopt;
}

}  // namespace

Status apply_power_action(const std::string& act) {
  auto command = power_command(act);
  if (!command) return Error("unknown power action " + quote_text(act));
  auto [program, argument] = *command;
  auto r = proc::run({program, argument});
  if (!r) return std::move(r).error();
  if (!r->status.success()) return Error::format("{} {} failed with {}", program, argument, r->status.describe());
  return {};
}

Status power_action_job(const std::string& act) {
  if (act == "logoff") return Error("log out from your desktop's own menu");
  return apply_power_action(act);
}

}  // namespace ks
